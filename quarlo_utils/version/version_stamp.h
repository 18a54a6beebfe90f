// Version and platform stamps.
//
// Every program carries two stamps in its data:
//   "$QuarloVersion: <major>.<minor>.<sub> <free text> $"
//   "$QuarloPlatform: <arch>-<opsys> $"
// Peers exchange the version stamp and decide from it which protocol
// features the other side understands; a program can also find the stamps
// inside another executable by scanning its bytes. Comparisons use the
// scalar major*1000000 + minor*1000 + sub; a stamp that failed to parse has
// major 0.
#pragma once

#include <string>

namespace quarlo {

// The stamps of this program.
const char* own_version_string();
const char* own_platform_string();

class VersionStamp {
 public:
  // The parsed fields; major 0 marks a version that failed to parse.
  struct VersionData {
    int MajorVer = 0;
    int MinorVer = 0;
    int SubMinorVer = 0;
    int Scalar = 0;
    std::string Rest;
    std::string Arch;
    std::string OpSys;
  };

  // NULL arguments take this program's own stamps and subsystem name.
  explicit VersionStamp(const char* version_string = nullptr, const char* subsystem = nullptr,
                        const char* platform_string = nullptr);
  VersionStamp(int major, int minor, int sub, const char* rest, const char* subsystem = nullptr,
               const char* platform_string = nullptr);
  VersionStamp(const VersionStamp& other);
  VersionStamp& operator=(const VersionStamp&) = delete;
  ~VersionStamp();

  // Stores the numbers; false (major 0) when major < 6, minor > 99 or sub > 99.
  bool setFromNumbers(int major, int minor, int sub, const char* rest);
  // Parses a stamp into target; a NULL text copies this stamp's fields.
  bool parseVersion(const char* text, VersionData& target) const;
  bool parsePlatform(const char* text, VersionData& target) const;

  bool isAtLeast(int major, int minor, int sub) const;
  // -1 when this stamp is newer, 1 when older, 0 when equal.
  int compareTo(const VersionStamp& other) const;
  int compareToString(const char* version_string) const;
  // Whether this program can talk to a peer of that version: the same even
  // (stable) major.minor series, or a peer no newer than we are.
  bool isCompatibleWith(const char* version_string) const;
  // With a text: whether it parses; without: whether this stamp parsed.
  bool isWellFormed(const char* version_string = nullptr) const;

  std::string toVersionString() const;
  // A malloc'd copy of toVersionString.
  char* toVersionCString() const;

  int getMajorVer() const { return myversion.MajorVer; }
  int getMinorVer() const { return myversion.MinorVer; }
  int getSubMinorVer() const { return myversion.SubMinorVer; }
  int getScalar() const { return myversion.Scalar; }
  const std::string& getRest() const { return myversion.Rest; }
  const std::string& getArch() const { return myversion.Arch; }
  const std::string& getOpSys() const { return myversion.OpSys; }
  const char* getSubsystem() const { return mySubsys; }

 private:
  void setSubsystem(const char* subsystem);

  VersionData myversion;
  char* mySubsys = nullptr;
};

// Finds the version (or platform) stamp inside a file, from its '$' to the
// closing '$'. With a buffer of at least 40 bytes the stamp goes there;
// without one a 100-byte malloc'd block is returned, which the caller frees.
// NULL when there is no such stamp, it does not fit, or the file cannot be
// read.
char* read_version_stamp_from_file(const char* path, char* buffer = nullptr, int length = 0);
char* read_platform_stamp_from_file(const char* path, char* buffer = nullptr, int length = 0);

}  // namespace quarlo
