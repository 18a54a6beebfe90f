/*
 * Names the module, segment and function behind a raw address, tells whether memory can be
 * written, and wraps dynamic loading. locate_address walks the loader's module list and yields a
 * load bias and path; find_symbol takes such a pair, maps the file and searches its symbol tables.
 * The writability test stands apart and reads the kernel's map of the process. No state is kept
 * between calls.
 */
#include "quarlo_platform/faults/modules.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace quarlo_platform {
namespace {

struct LocateQuery {
  uintptr_t address;
  AddressLocation* location;
  bool found;
};

int locate_in_module(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* query = static_cast<LocateQuery*>(data);
  unsigned segment = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    ++segment;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    // The memory size exceeds the file size when a segment ends in zero-filled data; taking the
    // larger keeps those addresses inside the segment.
    const uintptr_t extent = header.p_memsz > header.p_filesz ? header.p_memsz : header.p_filesz;
    if (query->address >= start && query->address - start < extent) {
      query->location->load_bias = info->dlpi_addr;
      query->location->segment = segment;
      query->location->offset = query->address - start;
      query->location->module_path = info->dlpi_name ? info->dlpi_name : "";
      query->found = true;
      return 1;
    }
  }
  return 0;
}

// A module file mapped for reading, unmapped on scope exit.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    // mmap refuses a zero length, so an empty file ends up like one that cannot be opened: bytes_
    // stays null and holds() fails for every range.
    if (fstat(fd, &status) == 0 && status.st_size > 0) {
      void* map = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        bytes_ = static_cast<const unsigned char*>(map);
        size_ = static_cast<size_t>(status.st_size);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (bytes_) munmap(const_cast<unsigned char*>(bytes_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  // Avoids adding offset and length, which could overflow on values read from a damaged file. In a
  // 100-byte file, offset 90 with length 20 fails because only 10 bytes remain.
  bool holds(size_t offset, size_t length) const {
    return bytes_ && offset <= size_ && length <= size_ - offset;
  }

 private:
  const unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
};

// Searches one symbol table section for the function covering `target`.
bool search_symbols(const MappedFile& file, const ElfW(Shdr) & table, const ElfW(Shdr) & strings,
                    uintptr_t target, char* name, size_t size, uintptr_t& displacement) {
  if (table.sh_entsize != sizeof(ElfW(Sym)) || !file.holds(table.sh_offset, table.sh_size) ||
      !file.holds(strings.sh_offset, strings.sh_size)) {
    return false;
  }
  const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(file.bytes() + table.sh_offset);
  const size_t count = table.sh_size / sizeof(ElfW(Sym));
  const char* names = reinterpret_cast<const char*>(file.bytes() + strings.sh_offset);
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
    // A symbol of size 0 covers just its first address. One at 0x1000 with size 0x20 covers up to
    // 0x101f, so target 0x1010 matches with displacement 0x10.
    if (target < symbol.st_value ||
        target - symbol.st_value >= (symbol.st_size ? symbol.st_size : 1)) {
      continue;
    }
    if (symbol.st_name >= strings.sh_size) return false;
    const char* found = names + symbol.st_name;
    size_t length = strnlen(found, strings.sh_size - symbol.st_name);
    if (length >= size) length = size - 1;
    memcpy(name, found, length);
    name[length] = '\0';
    displacement = target - symbol.st_value;
    return true;
  }
  return false;
}

}  // namespace

bool locate_address(uintptr_t address, AddressLocation& location) {
  LocateQuery query{address, &location, false};
  dl_iterate_phdr(locate_in_module, &query);
  return query.found;
}

bool find_symbol(const char* path, uintptr_t load_bias, uintptr_t address, char* name, size_t size,
                 uintptr_t& displacement) {
  // locate_address can report an empty path, as for the program itself; the caller must then
  // supply a real one. A nonzero size is also what lets search_symbols reserve room for the
  // terminator.
  if (!path || !path[0] || !name || size == 0) return false;
  MappedFile file(path);
  if (!file.holds(0, sizeof(ElfW(Ehdr)))) return false;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(file.bytes());
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_shentsize != sizeof(ElfW(Shdr)) ||
      !file.holds(header->e_shoff, size_t{header->e_shnum} * sizeof(ElfW(Shdr)))) {
    return false;
  }
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file.bytes() + header->e_shoff);
  // Symbol values are stored unshifted: with a bias of 0x7f0000000000, address 0x7f0000001234 is
  // looked up as 0x1234.
  const uintptr_t target = address - load_bias;
  // The full table first: it also names the functions the module keeps to
  // itself.
  for (const ElfW(Word) wanted : {ElfW(Word){SHT_SYMTAB}, ElfW(Word){SHT_DYNSYM}}) {
    for (ElfW(Half) i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type != wanted || sections[i].sh_link >= header->e_shnum) continue;
      if (search_symbols(file, sections[i], sections[sections[i].sh_link], target, name, size,
                         displacement)) {
        return true;
      }
    }
  }
  return false;
}

bool is_writable_memory(uintptr_t address, size_t length) {
  if (length == 0 || address + length < address) return false;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Lines are "start-end perms ...", in ascending order; read them in
  // chunks without allocating.
  char chunk[4096];
  // Kept across reads, since a line can straddle two chunks. An overlong line loses only its tail;
  // the addresses and permissions parsed below stand at the front.
  char line[512];
  size_t line_length = 0;
  bool writable = false;
  bool done = false;
  uintptr_t covered_to = address;  // the range is covered up to here
  while (!done) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !done; ++i) {
      if (chunk[i] != '\n') {
        if (line_length < sizeof line - 1) line[line_length++] = chunk[i];
        continue;
      }
      line[line_length] = '\0';
      line_length = 0;
      char* cursor = line;
      uintptr_t start = 0;
      uintptr_t end = 0;
      while (*cursor && *cursor != '-') {
        const char c = *cursor++;
        start = start * 16 + static_cast<uintptr_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      if (*cursor == '-') ++cursor;
      while (*cursor && *cursor != ' ') {
        const char c = *cursor++;
        end = end * 16 + static_cast<uintptr_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      if (*cursor == ' ') ++cursor;
      if (end <= covered_to) continue;
      // A gap before this mapping, or a mapping without write permission, leaves part of the range
      // uncovered, and in ascending order no later line can fill it.
      if (start > covered_to || cursor[1] != 'w') {
        done = true;
        break;
      }
      // Adjacent mappings may cover the range together. For address 0x1ff0 and length 0x20, a
      // mapping 1000-2000 moves the mark to 0x2000, and a following 2000-3000 passes the end at
      // 0x2010.
      covered_to = end;
      if (covered_to >= address + length) {
        writable = true;
        done = true;
      }
    }
  }
  close(fd);
  return writable;
}

// RTLD_NOW makes an unresolved function fail the load here instead of at its first call;
// RTLD_LOCAL keeps the module's symbols out of later modules' look-ups.
void* load_module(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* module_symbol(void* module, const char* name) {
  return module ? dlsym(module, name) : nullptr;
}

void unload_module(void* module) {
  if (module) dlclose(module);
}

}  // namespace quarlo_platform
