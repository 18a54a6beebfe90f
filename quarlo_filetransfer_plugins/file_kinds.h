// The kind of a file, from the mode bits of its status
// (quarlo_platform::FileStat::mode): regular file, folder or link.
#pragma once

#include <cstdint>

namespace quarlo {

inline constexpr uint32_t kFileKindBits = 0xF000;

inline bool is_regular_file_mode(uint32_t mode) { return (mode & kFileKindBits) == 0x8000; }
inline bool is_directory_mode(uint32_t mode) { return (mode & kFileKindBits) == 0x4000; }
inline bool is_symbolic_link_mode(uint32_t mode) { return (mode & kFileKindBits) == 0xA000; }

}  // namespace quarlo
