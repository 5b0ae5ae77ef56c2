#include "outputs/dump_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "base/background.h"
#include "base/bytes.h"
#include "base/quoting.h"
#include "checks/app_checks.h"
#include "checks/dump_checks.h"
#include "checks/dump_rules.h"
#include "formats/chips.h"
#include "formats/secrets.h"
#include "image/esptool_command.h"
#include "outputs/json_report.h"
#include "outputs/output_row.h"

namespace flashimg {

namespace {

// The largest flash esptool.py knows a size for.
constexpr std::uint64_t largest_flash = 128 * 1024 * 1024;

// A first entry that is no partition is no table either: esp_partition_table_verify refuses
// a table with an entry of foreign magic, and what lies there is encrypted flash, another
// file's bytes or a table built for another offset.
partition_data_t read_table(const byte_source& source, const dump_file& dump, const run_options& options) {
  const partition_data_t partition_data = read_partition_table(source, options.table_offset);
  const std::uint16_t magic = le16(partition_data);
  if (table_end(partition_data) != 0 && magic == magic_partition) return partition_data;
  std::string reason = "there is no partition table at " + hex(options.table_offset) + " (its first entry " +
                       (magic == magic_erased     ? std::string("is erased")
                        : magic == magic_checksum ? std::string("is the checksum entry")
                                                  : "has magic " + hex(magic) + ", not 0x50aa") +
                       ")";
  if (const std::vector<std::uint64_t> found = find_checked_tables(dump, options.table_offset); !found.empty()) {
    reason += "; " + checked_tables_text(found) + ": run flashimg " + table_offset_advice(found);
  } else if (magic != magic_erased && magic != magic_checksum && !options.table_offset_given && !options.flash_key) {
    // Without its key, the dump goes back only to the board that decrypts it, all of it.
    esptool_settings whole = options.esptool;
    whole.flash_mode = whole.flash_freq = whole.flash_size = "keep";
    const std::string line = write_flash_command(dump.path, whole);
    reason += "; this is likely encrypted flash: flashimg reads it with its key (--flash-key FILE); without it, the "
              "dump restores only to the board it came from, whole: " + line.substr(0, line.size() - 1);
  }
  throw error(dump.path, reason);
}

// Whether the output writes an image, of a decrypted dump as --decrypt and --encrypt-for say.
bool writes_image(const output_row& row, const run_options& options) {
  return (groups_taken(row, options) & takes_image_cipher) != 0;
}

// A key file's bytes: a key is a few dozen bytes, so a longer file is refused by its size.
flash_key read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw system_error(path, errno);
  unique_fd in(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw system_error(path, errno);
  if (S_ISDIR(st.st_mode)) throw system_error(path, EISDIR);
  std::vector<std::uint8_t> bytes(max_flash_key_size + 1);
  bytes.resize(read_up_to(fd, bytes.data(), bytes.size(), 0, path));
  if (bytes.size() > max_flash_key_size && S_ISREG(st.st_mode)) {
    return parse_flash_key(bytes, path, static_cast<std::uint64_t>(st.st_size));
  }
  return parse_flash_key(bytes, path);
}

// "XTS-AES-128", or "AES-256 (ESP32) with FLASH_CRYPT_CONFIG 0x3".
std::string cipher_words(const flash_cipher& c) {
  std::string text = scheme_name(c.scheme());
  if (c.scheme() == flash_scheme::esp32_aes_256) text += " with FLASH_CRYPT_CONFIG " + hex_0x(c.crypt_config());
  return text;
}

// The partitions --erase names, by index: every partition with each label. A label the
// table lacks is a usage error for this dump, which names the labels there are.
std::vector<std::size_t> erase_indices(const std::vector<esp_partition_info_t>& parts, const run_options& options,
                                       const std::string& filename) {
  std::vector<std::size_t> indices;
  for (const std::string& label : options.erase_labels) {
    bool found = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (label_text(parts[i]) != label) continue;
      found = true;
      if (std::find(indices.begin(), indices.end(), i) == indices.end()) indices.push_back(i);
    }
    if (found) continue;
    std::string labels;
    for (const esp_partition_info_t& e : parts) labels += (labels.empty() ? "" : ", ") + shell_quote(label_text(e));
    throw usage_error("--erase", shell_quote(label) + ": no partition of " + shown(filename) + " has this label (" +
                                     (labels.empty() ? "its table lists none" : "its labels: " + labels) + ")");
  }
  return indices;
}

}  // namespace

std::string shown(const std::string& file) {
  return file == "standard output" ? file : shell_quote(file);
}

void report(std::FILE* err, const std::string& file, const std::string& what) {
  std::fprintf(err, "flashimg: %s: %s\n", shown(file).c_str(), what.c_str());
  std::fflush(err);
}

dump_context::dump_context(const dump_file& dump, const run_options& options, const output_row& output,
                           run_files& files, std::FILE* out, std::FILE* err)
    : dump(dump), options(options), output(output), files(files), out(out), err(err) {}

dump_context::~dump_context() {
  if (checking_.valid()) checking_.wait();
}

const byte_source& dump_context::source() {
  if (!options.flash_key) return dump;
  if (source_found_) return decrypted_->readable();
  const flash_key key = read_key_file(*options.flash_key);
  const flash_encryption found = find_flash_encryption(dump, key, options.flash_crypt_config, options.table_offset);
  const std::string how = cipher_words(found.cipher) +
                          (found.bootloader_chip != nullptr ? " (the " + std::string(found.bootloader_chip->name) +
                                                                  " bootloader at " + hex_0x(found.bootloader_offset) + ")"
                                                            : std::string());
  if (options.flash_crypt_config && found.cipher.scheme() != flash_scheme::esp32_aes_256) {
    throw usage_error("--flash-crypt-config", shown(dump.path) + " is encrypted with " + how +
                                                  ", which has no FLASH_CRYPT_CONFIG (the ESP32's eFuse)");
  }
  // Only where a bootloader decrypts does the table go unchecked.
  if (!found.table_decrypts && found.bootloader_chip != nullptr) {
    throw error(dump.path, "the flash encryption key " + shown(key.file) + " decrypts the " + found.bootloader_chip->name +
                               " bootloader at " + hex_0x(found.bootloader_offset) + " (" + cipher_words(found.cipher) +
                               "), but not the partition table at " + hex_0x(options.table_offset));
  }
  decrypted_ = std::make_unique<decrypted_dump>(dump, found);
  // An image of the plain bytes has its own threads decrypt the apps beside their hashes:
  // a thread more for each hash then only took processors from them.
  if (writes_image(output, options) && options.cipher != image_cipher::as_dumped) decrypted_->scan_ahead(false);
  source_found_ = true;
  if (json) json->set("encryption", json_encryption(*decrypted_, key.file));
  return decrypted_->readable();
}

const decrypted_dump* dump_context::decryption() {
  source();
  return decrypted_.get();
}

const image_bytes* dump_context::image_source() {
  const decrypted_dump* d = decryption();
  if (d == nullptr) return nullptr;
  if (image_bytes_) return image_bytes_.get();
  const flash_cipher& cipher = d->found().cipher;
  std::optional<flash_cipher> target;
  if (options.target_crypt_config && cipher.scheme() != flash_scheme::esp32_aes_256) {
    throw usage_error("--target-crypt-config", shown(dump.path) + " is encrypted with " + cipher_words(cipher) +
                                                   ", which has no FLASH_CRYPT_CONFIG (the ESP32's eFuse)");
  }
  if (options.cipher == image_cipher::reencrypted) {
    const flash_key key = read_key_file(options.target_key);
    const std::vector<flash_scheme> schemes = schemes_for(key);
    const chip* c = d->found().bootloader_chip;
    if (std::find(schemes.begin(), schemes.end(), cipher.scheme()) == schemes.end() ||
        (c != nullptr && !c->encrypts_with(cipher.scheme(), key.bytes.size()))) {
      throw error(key.file, "a key of " + std::to_string(key.bytes.size()) + " bytes is no " +
                                scheme_name(cipher.scheme()) + " key" +
                                (c != nullptr ? std::string(" of the ") + c->name : std::string()) + ", the scheme " +
                                shown(dump.path) + " is encrypted with, which the target uses too");
    }
    target.emplace(cipher.scheme(), key, options.target_crypt_config.value_or(default_flash_crypt_config));
  }
  image_bytes_ = std::make_unique<image_bytes>(*d, options.cipher, std::move(target));
  return image_bytes_.get();
}

image_plan dump_context::written_plan() {
  image_plan p = plan();
  if (const image_bytes* b = image_source()) p.patches = b->patches(p.patches);
  return p;
}

const byte_source& dump_context::image_base() {
  const image_bytes* b = image_source();
  return b != nullptr ? b->source() : dump;
}

void dump_context::encrypt_on_write() {
  encrypt_on_write_ = true;
  if (survey_ && survey_->encryption) survey_->encryption->encrypted_on_write = true;
}

esptool_settings dump_context::esptool() const {
  esptool_settings s = options.esptool;
  if (options.flash_key && options.cipher != image_cipher::decrypted && writes_image(output, options)) {
    s.flash_mode = s.flash_freq = s.flash_size = "keep";
    s.flash_freq_given = true;  // nothing to mend for the chip: it is the line's own
  }
  return s;
}

void dump_context::require_flash_dump() {
  if (const std::optional<warning> app = name_app_image(source())) throw error(dump.path, app->text);
  // A bare filesystem image has no key to be read with.
  if (output.reads_filesystems && !options.flash_key) {
    try {
      table();
    } catch (const error& no_table) {
      // Named as a split names each dump's folder: flash.bin's is flash.
      const std::string image = image_name(dump.path);
      const std::string base = image.substr(image.rfind('/') + 1);
      bare_ = read_bare_filesystem(dump, base.substr(0, base.size() - std::string_view(".img").size()));
      if (!bare_) {
        throw error(no_table.file(), std::string(no_table.what()) + "; nor is it a LittleFS, SPIFFS or FAT image");
      }
      return;
    }
  }
  // Only a dump that ends short of its table can be a merged image; its survey is the table's.
  if (plan().data_end <= dump.length) return;
  if (const std::optional<warning> merged = name_merged_image(survey())) throw error(dump.path, merged->text);
}

void dump_context::warn(const warning& w) {
  report(err, dump.path, "warning: " + w.text);
  if (json) json->at("warnings").push(json_warning(w));
  strict_failed_ = strict_failed_ || fails_strict(w.kind);
}

esptool_settings dump_context::tell(const dump_report& found) {
  for (const warning& w : found.warnings) {
    // Where the output fails for the cut, its failure says so, with the read_flash to run.
    if (failed_for_the_cut_ && w.kind.code() == "input.cut-short") continue;
    warn(w);
  }
  if (options.verbose) {
    for (const std::string& d : found.details) detail(d);
    // Only -v reads the rest of the dump, which may be most of it.
    if (const std::optional<std::string> dropped = describe_dropped_data(source(), plan())) detail(*dropped);
  }
  return found.line;
}

esptool_settings dump_context::report_checks() {
  if (checks_reported_) return told_.value_or(esptool());
  checks_reported_ = true;
  dump_findings found = checking_.valid() ? checking_.get() : find_in_survey(survey(), esptool(), reads_filesystems(output, options));
  if (json) {
    set_checks(*json, *found.survey, found.verdict);
    if (found.verdict) json->set("nvs", json_nvs_summary(*found.survey, nvs_app_of(*found.survey, *found.verdict)));
    json->set("filesystems", json_filesystems(found.filesystems));
  }
  verdict_ = found.verdict;
  filesystems_ = std::move(found.filesystems);
  told_ = tell(found.report);
  return *told_;
}

const std::vector<partition_filesystem>& dump_context::filesystems() {
  if (filesystems_) return *filesystems_;
  if (!bare_) {
    report_checks();
    return *filesystems_;
  }
  // An image alone has no table to check: only its filesystem is told of.
  filesystems_.emplace(1, *bare_);
  dump_report found;
  report_filesystems(*filesystems_, {}, found);
  for (const warning& w : found.warnings) warn(w);
  if (options.verbose) {
    for (const std::string& d : found.details) detail(d);
  }
  if (json) json->set("filesystems", json_filesystems(*filesystems_));
  return *filesystems_;
}

void dump_context::report_checks_before_failure() {
  try {
    report_checks();
  } catch (const std::exception&) {
    // The output's failure is the one to report.
  }
}

void dump_context::start_app_checks() {
  if (!apps_ && !survey_) apps_ = std::make_unique<app_checks>(source(), parts(), plan());
}

void dump_context::start_checks_beside() {
  if (checking_.valid() || checks_reported_) return;
  // What the thread reads of the context is read here first.
  table();
  plan();
  if (writes_image(output, options)) image_source();
  checking_ = in_background([this, settings = esptool()] {
    return find_in_survey(survey(), settings, reads_filesystems(output, options));
  });
}

const nvs_app& dump_context::nvs_code() {
  if (!nvs_code_) nvs_code_ = nvs_app_of(survey(), decide_boot(survey()));
  return *nvs_code_;
}

const partition_data_t& dump_context::table() {
  if (!table_) {
    table_ = read_table(source(), dump, options);
    parts_ = partitions(*table_);
    if (json) json->set("table", json_table(parts_, options.table_offset, *table_));
  }
  return *table_;
}

const std::vector<esp_partition_info_t>& dump_context::parts() {
  table();
  return parts_;
}

const image_plan& dump_context::plan() {
  if (plan_) return *plan_;
  std::vector<std::size_t> erased = erase_indices(parts(), options, dump.path);
  // --forget-secrets erases whole what holds credentials or RAM whole: the core dump, a
  // stack's own storage.
  std::vector<std::size_t> forgotten;
  for (std::size_t i = 0; i < parts().size() && options.forget_secrets; ++i) {
    if (find_secret_partition(parts()[i]) != nullptr && std::find(erased.begin(), erased.end(), i) == erased.end()) {
      forgotten.push_back(i);
    }
  }
  erased.insert(erased.end(), forgotten.begin(), forgotten.end());
  plan_ = plan_image(parts(), options.keep_rf, erased);
  plan_->forgotten = std::move(forgotten);
  return *plan_;
}

void dump_context::use_edits(const image_plan& edited) {
  plan();
  plan_->patches = edited.patches;
  if (survey_) survey_->plan.patches = edited.patches;
}

const dump_survey& dump_context::survey() {
  if (survey_) return *survey_;
  if (apps_) {
    survey_.emplace(survey_dump(source(), table(), options.table_offset, plan(), *apps_));
  } else {
    survey_.emplace(survey_dump(source(), table(), options.table_offset, plan()));
  }
  if (const decrypted_dump* d = decryption()) {
    survey_encryption& e = survey_->encryption.emplace();
    e.dump = d;
    e.key_file = *options.flash_key;
    if (writes_image(output, options)) {
      const image_bytes* b = image_source();
      e.image = b->how();
      e.target = b->target();
      if (e.target) e.target_key_file = options.target_key;
      e.encrypted_on_write = encrypt_on_write_;
    }
  }
  apply_signature_rules(*survey_);
  return *survey_;
}

const flash_layout& dump_context::layout() {
  if (!layout_) layout_ = layout_of(survey());
  return *layout_;
}

void dump_context::require_whole() {
  const image_plan& p = plan();
  if (p.data_end <= dump.length) return;
  const std::string where = "partition " + std::to_string(p.last_part) + " '" +
                            printable(label_text(parts()[p.last_part])) + "' ends at " + hex(p.data_end) +
                            ", past the end of the dump at " + hex(dump.length);
  const std::uint64_t flash = flash_size_holding(p.data_end);
  failed_for_the_cut_ = true;
  if (flash > largest_flash) throw error(dump.path, where + ", and no flash is that large: the table is likely corrupt");
  throw error(dump.path, where + ": the dump is cut short; read the whole flash with esptool.py read_flash 0 " +
                             hex(flash) + " " + shell_quote(dump.path.starts_with('-') ? "./" + dump.path : dump.path));
}


label_bytes dump_context::labels() const {
  const int fd = ::fileno(out);
  return fd >= 0 && ::isatty(fd) == 1 ? label_bytes::printable : label_bytes::raw;
}

}  // namespace flashimg
