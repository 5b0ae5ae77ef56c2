// libFuzzer target: runs flashimg on arbitrary bytes as a dump, in a private folder,
// and checks what a run promises against an independent reading of the same bytes.
//
// Build with -DFLASHIMG_FUZZ=ON and clang; seeds come from make_sample_dump --seeds.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flash_cipher.h"
#include "driver/driver.h"
#include "formats/app_image.h"
#include "formats/flash_encryption.h"
#include "image/esptool_command.h"
#include "image/image_plan.h"

namespace {

// Aborts rather than throws or returns, because libFuzzer reports an abort as a crash and keeps
// the input that caused it. Unlike assert, it also holds in builds with NDEBUG.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_flashimg: broken promise: %s\n", what);
    std::abort();
  }
}

const std::string& work_dir() {
  // Never destroyed, so that the exit handler that removes the folder can still name it.
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/fuzz_flashimg.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "a folder to work in");
    std::atexit([] {
      for (const char* name : {"/dump.bin", "/dump.img", "/board.bin", "/board.img", "/fuzz.key"}) {
        unlink((work_dir() + name).c_str());
      }
      rmdir(work_dir().c_str());
    });
    return pattern;
  }());
  return dir;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "the file opens");
  std::uint8_t chunk[1 << 16];
  // read gives 0 at the end of the file, which ends the loop, and -1 on an error, which the check
  // stops before n is used as a length.
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    check(n > 0, "the file reads");
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  return bytes;
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  check(d != nullptr, "the work folder opens");
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// The text of an open_memstream stream; closing it sets buf and len.
std::string memstream_text(std::FILE* f, char*& buf, std::size_t& len) {
  // buf and len are references because the caller's variables are still null and 0 when it makes
  // the call. The bytes must be copied before the buffer is freed.
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened first: 0x80 shifted left by 24 as an int would reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// What the bytes say, read without the tool's code: the number of partitions, where the
// last one ends and which one holds RF data.
struct expectation {
  std::size_t count = 0;
  std::uint64_t data_end = 0;
  const std::uint8_t* rf = nullptr;
};

expectation expect(const std::uint8_t* table) {
  expectation x;
  // At most 96 entries of 32 bytes are read, so the caller must provide 3072 bytes at table.
  for (; x.count < 96; ++x.count) {
    const std::uint8_t* e = table + 32 * x.count;
    if ((e[0] == 0xFF && e[1] == 0xFF) || (e[0] == 0xEB && e[1] == 0xEB)) break;
    // A later match overwrites an earlier one, so the last RF entry counts.
    if (e[2] == 1 && e[3] == 1) x.rf = e;
    // The sum needs 64 bits: offset 0xFFFFF000 with size 0x2000 ends at 0x100001000, which 32 bits
    // would wrap to 0x1000 and make look as if it fits.
    const std::uint64_t end = std::uint64_t{le32(e + 4)} + le32(e + 8);
    if (end > x.data_end) x.data_end = end;
  }
  return x;
}

// Each listing block is "partition N:\n" and then lines of fixed width: 130 bytes.
// Returns the listing's length.
std::size_t check_listing(const std::string& out, const std::uint8_t* table, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string head = "partition " + std::to_string(i) + ":\n";
    check(out.compare(at, head.size(), head) == 0, "a block starts each partition");
    // The lines between the head and the label's text take 14 + 11 + 14 + 46 + 8 = 93 bytes. With
    // the label's 16, its closing 2, a line of 18 and the empty line's 1, that makes the block's
    // 130.
    const std::size_t label_at = at + head.size() + 14 + 11 + 14 + 46 + 8;
    // This comes before the label is compared, since compare throws when its start is past the end
    // of the string. It also keeps at within the text for the next block.
    check(out.size() >= label_at + 16 + 2 + 18 + 1, "the block is whole");
    const std::uint8_t* label = table + 32 * i + 12;
    // A label that fills all 16 bytes has no NUL, hence the bound. For "nvs", len is 3 and 13
    // spaces must follow.
    const std::size_t len = strnlen(reinterpret_cast<const char*>(label), 16);
    check(out.compare(label_at, len, reinterpret_cast<const char*>(label), len) == 0 &&
              out.compare(label_at + len, 16 - len, std::string(16 - len, ' ')) == 0 &&
              out.compare(label_at + 16, 2, "'\n") == 0,
          "the label is its bytes up to the first NUL, padded to 16");
    at = label_at + 16 + 2 + 18 + 1;
    check(out[at - 1] == '\n' && out[at - 2] == '\n', "an empty line ends the block");
  }
  return at;
}

// A strict reading of JSON text (RFC 8259), written apart from the tool's writer: true where
// text is one value and nothing else but white space, its strings valid UTF-8 with no raw
// control byte.
class json_reader {
 public:
  // Only a reference is kept, so the text must outlive the reader.
  explicit json_reader(const std::string& text) : t_(text) {}
  // Requiring at_ to reach the end refuses a second value or stray text after the first.
  bool whole() {
    const bool ok = value();
    space();
    return ok && at_ == t_.size();
  }

 private:
  void space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\t' || t_[at_] == '\r')) ++at_;
  }
  // White space is skipped even when c is not found, but a byte that does not match stays for the
  // next attempt.
  bool take(char c) {
    space();
    if (at_ < t_.size() && t_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (t_.compare(at_, n, w) != 0) return false;
    at_ += n;
    return true;
  }
  bool value() {
    // Bounds the recursion: a value nested 65 deep is refused. The early returns leave depth_
    // raised, which does no harm because one false fails the whole reading.
    if (++depth_ > 64) return false;
    space();
    if (at_ >= t_.size()) return false;
    bool ok = false;
    const char c = t_[at_];
    if (c == '{') {
      ++at_;
      // The empty object is tried first because members wants at least one member. That is also
      // why {"a":1,} fails: after the comma, string finds a brace instead of a quote.
      ok = take('}') || members();
    } else if (c == '[') {
      ++at_;
      ok = take(']') || elements();
    } else if (c == '"') {
      ok = string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = number();
    } else {
      ok = word("true") || word("false") || word("null");
    }
    --depth_;
    return ok;
  }
  bool members() {
    do {
      space();
      if (!string() || !take(':') || !value()) return false;
    } while (take(','));
    return take('}');
  }
  bool elements() {
    do {
      if (!value()) return false;
    } while (take(','));
    return take(']');
  }
  bool digits() {
    const std::size_t from = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool number() {
    if (t_[at_] == '-') ++at_;
    // A leading zero stands alone. In 01 the number ends after the 0, and the leftover 1 then
    // fails in the caller, which expects a comma, a closing bracket or the end.
    if (at_ < t_.size() && t_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    // The comma operator steps over the point and then demands a digit, so "1." is refused.
    if (at_ < t_.size() && t_[at_] == '.' && (++at_, !digits())) return false;
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      ++at_;
      if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    // members calls this directly for a key, without value having seen the quote, so it is tested
    // here.
    if (at_ >= t_.size() || t_[at_] != '"') return false;
    for (++at_; at_ < t_.size();) {
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= t_.size()) return false;
        const char e = t_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[at_]))) return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          // strchr also finds the NUL that ends its set, so an escaped NUL byte needs the second
          // test to be refused.
          return false;
        }
        continue;
      }
      // UTF-8: a lead byte and its continuation bytes.
      const int more = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
      // Bytes that cannot start a character give -1, such as a lone continuation byte 0x80 or
      // anything above 0xF4.
      if (more < 0) return false;
      ++at_;
      // For E2 82 AC, more is 2, and both 82 and AC give 0x80 under the mask.
      for (int i = 0; i < more; ++i, ++at_) {
        if (at_ >= t_.size() || (static_cast<unsigned char>(t_[at_]) & 0xC0) != 0x80) return false;
      }
    }
    return false;
  }

  const std::string& t_;
  // The next unread byte. It never passes t_.size(), which the indexing and the compare in word
  // rely on.
  std::size_t at_ = 0;
  int depth_ = 0;
};

// The whole run with the output's args, its standard output and status.
int run_with(const std::vector<std::string>& args, std::string& out_text) {
  char* out_buf = nullptr;
  std::size_t out_len = 0;
  char* err_buf = nullptr;
  std::size_t err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  std::vector<const char*> argv = {"flashimg"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int status = flashimg::run(static_cast<int>(args.size() + 1), argv.data(), out, err);
  out_text = memstream_text(out, out_buf, out_len);
  const std::string err_text = memstream_text(err, err_buf, err_len);
  check(err_text.empty() || err_text.back() == '\n', "messages are whole lines");
  return status;
}

// The run again with --json: one document that parses, with the run's exit status, and the
// same image made.
void check_json_run(const std::string& dump, const std::string& image, int status) {
  unlink(image.c_str());
  std::string out_text;
  const int json_status = run_with({"--json", dump}, out_text);
  check(json_status == status, "--json ends with the status of the same run without it");
  check(json_reader(out_text).whole(), "the --json document parses");
  check(out_text.find("\n  \"exit_status\": " + std::to_string(status) + ",\n") != std::string::npos,
        "the document gives the run's exit status");
}

// --files, and where it lists a file, --extract into a folder of the work folder: the dump
// unchanged, each line four fields, and nothing written outside that folder, which holds
// only folders and regular files.
void check_files_run(const std::string& dump, const std::uint8_t* data, std::size_t size) {
  std::string listed;
  const int status = run_with({"--files", dump}, listed);
  check(status == 0 || status == 2, "--files ends as a run does");
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = listed.find('\n', at);
    check(end != std::string::npos, "--files writes whole lines");
    check(std::count(listed.begin() + static_cast<std::ptrdiff_t>(at), listed.begin() + static_cast<std::ptrdiff_t>(end), '\t') == 3,
          "a --files line has four fields");
    at = end + 1;
  }
  if (listed.empty()) return;
  const std::string folder = work_dir() + "/files";
  const std::vector<std::string> before = folder_entries(work_dir());
  std::string summary;
  const int extracted = run_with({"--extract", folder, dump}, summary);
  check(read_file(dump) == std::vector<std::uint8_t>(data, data + size), "the dump is unchanged by --extract");
  std::vector<std::string> after = folder_entries(work_dir());
  after.erase(std::remove(after.begin(), after.end(), "files"), after.end());
  std::vector<std::string> was = before;
  std::sort(after.begin(), after.end());
  std::sort(was.begin(), was.end());
  check(after == was, "--extract writes nothing beside its folder");
  struct stat st {};
  if (extracted != 0) {
    check(lstat(folder.c_str(), &st) != 0, "a failed --extract leaves no folder it made");
    return;
  }
  check(lstat((folder + "/flashimg.sha256").c_str(), &st) == 0 && S_ISREG(st.st_mode), "an extract lists what it wrote");
  nftw(folder.c_str(), [](const char* path, const struct stat* s, int, FTW*) {
    check(S_ISREG(s->st_mode) || S_ISDIR(s->st_mode), "an extract holds folders and files only");
    for (const char* c = path; *c != '\0'; ++c) check(static_cast<unsigned char>(*c) >= 0x20, "no control byte in a name");
    return 0;
  }, 16, FTW_PHYS);
  nftw(folder.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

// The fuzz target's flash encryption key.
const std::vector<std::uint8_t> fuzz_key(32, 0x6B);

// The decrypting reader under a fixed key: on the bytes as they come (nearly always a key
// that decrypts nothing, said in an error), and on the bytes encrypted first as a board's
// bootloader would have encrypted them, where what the plain view reads is the bytes again.
// Returns those encrypted bytes where the key reads them, else nothing.
std::vector<std::uint8_t> check_plain_view(const std::uint8_t* data, std::size_t size) {
  using namespace flashimg;
  const flash_key key{fuzz_key, "fuzz.key"};
  const std::vector<std::uint8_t> input(data, data + size);
  const memory_source raw(input, "dump.bin");
  // What the plain view reads, and which bytes it decrypts; empty where the key decrypts nothing.
  struct reading {
    std::vector<std::uint8_t> bytes;
    std::vector<bool> decrypted;
  };
  const auto read_through = [&](const memory_source& dump) {
    reading r;
    try {
      const auto view = open_plain_view(dump, find_flash_encryption(dump, key));
      r.bytes.resize(size);
      view->read(0, r.bytes);
      std::vector<std::uint8_t> scanned;
      view->scan(0, size, [&](std::span<const std::uint8_t> p) { scanned.insert(scanned.end(), p.begin(), p.end()); });
      check(r.bytes == scanned, "the plain view reads what it scans");
      for (std::size_t at = 0; at < size; ++at) r.decrypted.push_back(view->encrypted(at));
    } catch (const error&) {
      r.bytes.clear();  // a key that decrypts nothing
    }
    return r;
  };
  read_through(raw);

  // Encrypted with the scheme of the chip its bootloader names, where the plain view would
  // decrypt it: every whole unit of those regions once.
  const std::optional<std::uint64_t> boot = find_bootloader(raw, default_table_offset);
  const chip* c = boot ? find_chip(le16(std::span(input).subspan(std::size_t(*boot) + 12, 2))) : nullptr;
  const flash_scheme scheme = c != nullptr && c->esp32_flash_aes ? flash_scheme::esp32_aes_256 : flash_scheme::xts_aes_128;
  const flash_encryption plan{flash_cipher(scheme, key), c, boot.value_or(0), default_table_offset, false};
  std::vector<esp_partition_info_t> parts;
  if (size >= default_table_offset + table_size) {
    for (const esp_partition_info_t& e : partitions(read_partition_table(raw, default_table_offset))) {
      if (e.magic != magic_partition) break;
      parts.push_back(e);
    }
  }
  const plain_view marks(raw, plan.cipher, encrypted_regions(plan, parts));
  const std::size_t unit = plan.cipher.unit();
  std::vector<std::uint8_t> encrypted = input;
  for (std::size_t at = 0; at + unit <= size; at += unit) {
    if (marks.encrypted(at)) plan.cipher.encrypt(at, std::span(encrypted).subspan(at, unit));
  }
  const memory_source board(encrypted, "board.bin");
  const reading plain = read_through(board);
  if (plain.bytes.empty()) return {};
  // Where the key found the chip its table or bootloader names, the view decrypts what was
  // encrypted; elsewhere (the table alone decrypted) the view's stretches may differ.
  for (std::size_t at = 0; at < size; ++at) {
    if (plain.decrypted[at] == marks.encrypted(at)) {
      check(plain.bytes[at] == input[at], "the plain view of an encrypted board reads its plain bytes");
    }
  }
  return encrypted;
}

// The whole run with --flash-key on an encrypted board, as dumped and --decrypt: it ends as a
// run does, in whole lines, leaves the board as it was and only its image; the image as dumped
// is the board's bytes with the RF partition (the decrypted table's, the plain bytes') erased.
void check_key_run(const std::vector<std::uint8_t>& board, const std::uint8_t* plain) {
  const std::string dump = work_dir() + "/board.bin";
  const std::string key = work_dir() + "/fuzz.key";
  const std::string image = work_dir() + "/board.img";
  for (const auto& [path, bytes] : {std::pair{dump, &board}, std::pair{key, &fuzz_key}}) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    check(static_cast<bool>(f), "the board and its key are written");
  }
  std::string out_text;
  const int status = run_with({"--flash-key", key, dump}, out_text);
  check(status == 0 || status == 2, "a run with the key ends as a run does");
  check(read_file(dump) == board, "the board is unchanged");
  struct stat st {};
  check((lstat(image.c_str(), &st) == 0) == (status == 0), "a run with the key leaves its image, a failed one none");
  if (status == 0 && board.size() >= 0x8000 + 3072) {
    const expectation x = expect(plain + 0x8000);
    std::vector<std::uint8_t> expected(board.begin(), board.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(x.data_end, board.size())));
    if (x.rf != nullptr) {
      const std::uint64_t rf_begin = le32(x.rf + 4), rf_end = rf_begin + le32(x.rf + 8);
      for (std::uint64_t at = rf_begin; at < rf_end && at < expected.size(); ++at) expected[at] = 0xFF;
    }
    check(read_file(image) == expected, "the image as dumped is the board's bytes, the RF partition erased");
  }
  unlink(image.c_str());
  const int decrypted = run_with({"--flash-key", key, "--decrypt", dump}, out_text);
  check(decrypted == status, "--decrypt ends as the run as dumped");
  check((lstat(image.c_str(), &st) == 0) == (decrypted == 0), "--decrypt leaves its image, a failed one none");
  check(decrypted != 0 || (st.st_mode & 0777) == 0600, "a decrypted image is its owner's alone");
  for (const std::string& path : {dump, key, image}) unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const std::vector<std::uint8_t> board = check_plain_view(data, size); !board.empty()) check_key_run(board, data);
  const std::string dump = work_dir() + "/dump.bin";
  const std::string image = work_dir() + "/dump.img";
  unlink(image.c_str());
  {
    std::ofstream f(dump, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(static_cast<bool>(f), "the dump is written");
  }

  char* out_buf = nullptr;
  std::size_t out_len = 0;
  char* err_buf = nullptr;
  std::size_t err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  const char* argv[] = {"flashimg", dump.c_str(), nullptr};
  const int status = flashimg::run(2, argv, out, err);
  const std::string out_text = memstream_text(out, out_buf, out_len);
  const std::string err_text = memstream_text(err, err_buf, err_len);

  check(read_file(dump) == std::vector<std::uint8_t>(data, data + size), "the dump is unchanged");
  const std::vector<std::string> left = folder_entries(work_dir());
  check(left.size() == (status == 0 ? 2u : 1u), "a failed run leaves no file, a run one image");
  check(!err_text.empty() || status == 0, "a failure says why");
  check(err_text.empty() || err_text.back() == '\n', "messages are whole lines");
  check_json_run(dump, image, status);
  check_files_run(dump, data, size);

  if (size < 0x8000 + 3072) {
    check(status == 2 && out_text.empty(), "a dump too short for the table fails at once");
    return 0;
  }
  const std::uint8_t* table = data + 0x8000;
  const expectation x = expect(table);
  if (x.count == 0) {
    check(status == 2 && out_text.empty(), "an empty table fails before anything is listed");
    return 0;
  }
  if (!(table[0] == 0xAA && table[1] == 0x50)) {
    check(status == 2 && out_text.empty(), "a first entry that is no partition fails before anything is listed");
    return 0;
  }
  // An app image or a merged image is refused, in one line that says what it is, before any row.
  if (status == 2 && out_text.empty()) {
    check(err_text.find("not a whole-flash dump") != std::string::npos &&
              err_text.find('\n') == err_text.size() - 1,
          "an input listed nothing only where it is no whole-flash dump, said in one line");
    return 0;
  }
  const std::size_t listing = check_listing(out_text, table, x.count);
  if (x.data_end > size) {
    check(status == 2, "partitions past the end of the dump fail the run");
    check(out_text.size() == listing, "no command line for a failed run");
    return 0;
  }
  check(status == 0, "a dump that holds every partition makes an image");
  // The checks of the dump only warn, one whole line each.
  const std::string warning = "flashimg: " + dump + ": warning: ";
  for (std::size_t at = 0; at < err_text.size(); at = err_text.find('\n', at) + 1) {
    check(err_text.compare(at, warning.size(), warning) == 0, "a run that succeeds prints only warnings");
  }
  // Where esptool.py takes no --flash_freq 80m for the chip, the line keeps the bootloader's.
  flashimg::esptool_settings keep_freq;
  keep_freq.flash_freq = "keep";
  check(out_text.substr(listing) == "\n" + flashimg::write_flash_command(image) ||
            out_text.substr(listing) == "\n" + flashimg::write_flash_command(image, keep_freq),
        "the empty line and the command line follow the listing");

  const std::vector<std::uint8_t> img = read_file(image);
  check(img.size() == x.data_end && img.size() <= size, "the image ends where the last partition does");
  std::uint64_t rf_begin = 0, rf_end = 0;
  if (x.rf != nullptr) {
    rf_begin = le32(x.rf + 4);
    rf_end = rf_begin + le32(x.rf + 8);
  }
  const std::vector<std::uint8_t> blank(rf_end - rf_begin, 0xFF);
  check(std::equal(img.begin(), img.begin() + rf_begin, data) &&
            std::equal(blank.begin(), blank.end(), img.begin() + rf_begin) &&
            std::equal(img.begin() + rf_end, img.end(), data + rf_end),
        "the image is the dump, with RF data erased");
  return 0;
}
