#include "outputs/json_report.h"

#include <algorithm>

#include "base/bytes.h"
#include "formats/app_image.h"
#include "formats/chips.h"
#include "formats/nvs_report.h"
#include "checks/dump_rules.h"

namespace flashimg {

namespace {

// These words are part of the document's format, so a program reading it may compare them. A value
// outside the enumeration falls through to "unchecked".
std::string status_name(app_image_status status) {
  switch (status) {
    case app_image_status::valid: return "valid";
    case app_image_status::blank: return "blank";
    case app_image_status::bad_header: return "bad-header";
    case app_image_status::bad_segment: return "bad-segment";
    case app_image_status::truncated: return "truncated";
    case app_image_status::bad_checksum: return "bad-checksum";
    case app_image_status::bad_sha256: return "bad-sha256";
    case app_image_status::unchecked: return "unchecked";
    case app_image_status::refused: return "refused";
  }
  return "unchecked";
}

// A revision range as an image's header gives it: 0 and 0xffff set no maximum.
json::value revisions(std::uint16_t min_full, std::uint16_t max_full) {
  json::value range = json::value::object();
  range.set("min", revision_name(min_full));
  // The maximum stays in the object as an empty value when there is none, so the key is there
  // either way.
  range.set("max", max_full != 0 && max_full != 0xFFFF ? json::value(revision_name(max_full)) : json::value());
  return range;
}

// Where a partition of the table is: its index, label and offset.
void set_partition(json::value& object, const std::vector<esp_partition_info_t>& parts, std::size_t i) {
  // The index is the one json_table writes as "index", so a reader can match the two. i must be
  // within parts; it is not checked here.
  object.set("partition", std::uint64_t{i});
  set_text(object, "label", label_text(parts[i]));
  set_hex(object, "offset", parts[i].pos.offset);
}

json::value json_bootloader(const bootloader_info& b) {
  const app_image_header& h = b.image.header;
  json::value out = json::value::object();
  set_hex(out, "offset", b.offset);
  out.set("chip", chip_name(h.chip_id));
  out.set("status", status_name(b.image.status));
  out.set("problem", b.image.problem.empty() ? json::value() : json::value(b.image.problem));
  out.set("flash_mode", flash_mode_name(h.flash_mode));
  out.set("flash_freq", flash_freq_name(h.chip_id, h.flash_size_freq));
  const std::uint64_t size = header_flash_size(h);
  out.set("flash_size", size ? json::value(size) : json::value());
  out.set("chip_revision", revisions(h.min_chip_rev_full, h.max_chip_rev_full));
  out.set("idf_version", b.idf_ver_text() ? json::value(*b.idf_ver_text()) : json::value());
  out.set("signed", b.signed_v2);
  return out;
}

json::value json_app(const dump_survey& s, std::size_t i) {
  const app_image_check& app = *s.apps[i];
  json::value out = json::value::object();
  set_partition(out, s.parts, i);
  out.set("status", status_name(app.status));
  const std::optional<warning> problem = app_problem(s, i);
  // An app a dump cut short leaves unchecked says where the dump ends.
  const bool cut = std::uint64_t{s.parts[i].pos.offset} + s.parts[i].pos.size > s.dump.size();
  out.set("problem", problem                                                ? json::value(problem->text)
                     : app.status == app_image_status::unchecked && cut ? json::value(app.problem)
                                                                          : json::value());
  const bool has_header = app.status != app_image_status::blank && app.status != app_image_status::bad_header &&
                          app.header.magic == app_image_magic;
  out.set("chip", has_header ? json::value(chip_name(app.header.chip_id)) : json::value());
  out.set("chip_revision", has_header ? revisions(app.header.min_chip_rev_full, app.header.max_chip_rev_full)
                                      : json::value());
  if (app.desc) {
    set_text(out, "project", app.desc->project_name);
    set_text(out, "version", app.desc->version);
    set_text(out, "idf_version", app.desc->idf_ver);
    set_text(out, "built", app.desc->date + " " + app.desc->time);
    out.set("elf_sha256", hex_bytes(app.desc->app_elf_sha256));
    out.set("secure_version", app.desc->secure_version);
  } else {
    for (const char* key : {"project", "version", "idf_version", "built", "elf_sha256", "secure_version"}) {
      out.set(key, nullptr);
    }
  }
  const std::optional<std::uint64_t> signature = app_signature_at(s, i);
  out.set("signed", signature.has_value());
  if (signature) {
    set_hex(out, "signature_offset", *signature);
  } else {
    out.set("signature_offset", nullptr);
    out.set("signature_offset_hex", nullptr);
  }
  return out;
}

// Needs s.otadata to be set, which set_checks tests before calling.
json::value json_otadata(const dump_survey& s) {
  json::value out = json::value::object();
  set_partition(out, s.parts, s.otadata->part);
  json::value entries = json::value::array();
  for (const std::optional<ota_entry>& e : s.otadata->entries) {
    if (!e) {
      // Pushed as null and not skipped, so the later entries keep their positions: with the first
      // entry missing, the second is still at index 1.
      entries.push(nullptr);
      continue;
    }
    json::value entry = json::value::object();
    entry.set("seq", e->seq);
    entry.set("state", e->state);
    entry.set("state_name", ota_state_name(e->state));
    entry.set("crc_ok", e->crc_ok);
    // Judged by the sequence number alone: erased flash reads as all ones. The checksum's result
    // is given separately in "crc_ok".
    entry.set("erased", e->seq == 0xFFFFFFFF);
    entries.push(std::move(entry));
  }
  out.set("entries", std::move(entries));
  return out;
}

json::value json_boot(const dump_survey& s, const boot_verdict& v) {
  json::value out = json::value::object();
  // Tests whether there is an index, not its value: partition 0 is written as 0, and an empty
  // optional as an empty value.
  const auto partition = [&](const std::optional<std::size_t>& i) { return i ? json::value(std::uint64_t{*i}) : json::value(); };
  out.set("app", partition(v.boot));
  if (v.boot) {
    set_text(out, "label", label_text(s.parts[*v.boot]));
    set_hex(out, "offset", s.parts[*v.boot].pos.offset);
  } else {
    // Covers the two keys that set_hex writes for the offset as well as the label.
    for (const char* key : {"label", "offset", "offset_hex"}) out.set(key, nullptr);
  }
  out.set("reason", v.reason);
  out.set("failed", partition(v.failed));
  out.set("rolled_back", partition(v.rolled_back));
  out.set("otadata_entry", partition(v.otadata_entry));
  // "app" can be set together with this one: it is then the app chosen, but the boot stops before
  // reaching it. A reader must look at both to know whether the app runs.
  out.set("stopped_at", v.stopped_at ? json::value(*v.stopped_at) : json::value());
  return out;
}

}  // namespace

// Text from flash or a path can be any bytes, while JSON text is Unicode. Text that is not valid
// UTF-8 therefore gets a second key with its exact bytes in hex: a label of the bytes 61 FF is
// written as "label" and also as "label_bytes". For valid text the second key is absent.
void set_text(json::value& object, const std::string& key, const std::string& text) {
  object.set(key, text);
  if (!json::valid_utf8(text)) {
    object.set(key + "_bytes", hex_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
}

// Writes the number for programs and the hex text for people: an offset of 0x9000 becomes "offset"
// 36864 and "offset_hex" "0x9000". Code that writes null in its place has to set both keys.
void set_hex(json::value& object, const std::string& key, std::uint64_t n) {
  object.set(key, n);
  object.set(key + "_hex", hex_0x(n));
}

// The outermost object. "exit_status" starts as null and "dumps" as an empty array, to be set as
// the run goes on.
json::value json_run() {
  json::value run = json::value::object();
  run.set("schema", std::uint64_t{json_schema_version});
  run.set("flashimg", FLASHIMG_VERSION);
  run.set("exit_status", nullptr);
  run.set("dumps", json::value::array());
  return run;
}

json::value json_dump(const std::string& path) {
  json::value dump = json::value::object();
  set_text(dump, "path", path);
  dump.set("status", nullptr);
  dump.set("error", nullptr);
  dump.set("encryption", nullptr);
  for (const char* key : {"table", "image", "command", "chip", "bootloader"}) dump.set(key, nullptr);
  dump.set("apps", json::value::array());
  dump.set("otadata", nullptr);
  dump.set("boot", nullptr);
  dump.set("warnings", json::value::array());
  dump.set("nvs", json::value::array());
  dump.set("filesystems", json::value::array());
  return dump;
}

json::value json_encryption(const decrypted_dump& d, const std::string& key_file) {
  const flash_encryption& f = d.found();
  const std::vector<esp_partition_info_t>& parts = d.parts();
  json::value out = json::value::object();
  out.set("chip", f.bootloader_chip != nullptr ? json::value(f.bootloader_chip->name) : json::value());
  out.set("scheme", scheme_name(f.cipher.scheme()));
  out.set("flash_crypt_config", f.cipher.scheme() == flash_scheme::esp32_aes_256 ? json::value(std::uint64_t{f.cipher.crypt_config()})
                                                                                  : json::value());
  set_text(out, "key_file", key_file);
  json::value regions = json::value::array();
  // encrypted_regions: the bootloader's stretch where it lies before the table, the table's
  // sector, then the partitions in table order.
  const std::vector<encrypted_region>& all = d.plain().regions();
  const std::size_t fixed = !all.empty() && all[0].end == f.table_offset && all[0].begin < f.table_offset ? 2 : 1;
  std::size_t next_part = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const encrypted_region& r = all[k];
    json::value region = json::value::object();
    json::value index;
    if (k >= fixed) {
      while (next_part < parts.size() && !(parts[next_part].pos.offset == r.begin && label_text(parts[next_part]) == r.what)) ++next_part;
      if (next_part < parts.size()) index = json::value(std::uint64_t{next_part++});
    }
    region.set("partition", std::move(index));
    set_text(region, "what", r.what);
    set_hex(region, "offset", r.begin);
    set_hex(region, "size", r.end - r.begin);
    regions.push(std::move(region));
  }
  out.set("regions", std::move(regions));
  json::value nvs = json::value::array();
  for (const encrypted_nvs_part& n : d.nvs()) {
    json::value part = json::value::object();
    set_partition(part, parts, n.part);
    nvs.push(std::move(part));
  }
  out.set("nvs", std::move(nvs));
  if (const std::optional<nvs_keys_found>& k = d.nvs_keys()) {
    json::value keys = json::value::object();
    set_partition(keys, parts, k->part);
    keys.set("status", k->status == nvs::keys_status::read              ? "read"
                       : k->status == nvs::keys_status::not_initialized ? "not-initialized"
                       : k->status == nvs::keys_status::corrupt         ? "corrupt"
                                                                         : "cut");
    out.set("nvs_keys", std::move(keys));
  } else {
    out.set("nvs_keys", nullptr);
  }
  return out;
}

// "code" and "severity" come from the kind of warning, and "message" is the text written for this
// one.
json::value json_warning(const warning& w) {
  json::value out = json::value::object();
  out.set("code", w.kind.code());
  out.set("severity", severity_name(w.kind.severity()));
  out.set("message", w.text);
  return out;
}

json::value json_table(const std::vector<esp_partition_info_t>& parts, std::uint64_t table_offset,
                       const partition_data_t& partition_data) {
  json::value table = json::value::object();
  set_hex(table, "offset", table_offset);
  // Three outcomes: no checksum in the table gives "none", which differs from one that is there
  // and does not match ("differs").
  const std::optional<bool> md5 = checksum_matches(partition_data);
  table.set("md5", md5 ? json::value(*md5 ? "matches" : "differs") : json::value("none"));
  json::value entries = json::value::array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    json::value entry = json::value::object();
    entry.set("index", std::uint64_t{i});
    entry.set("magic", e.magic);
    entry.set("magic_hex", hex_0x(e.magic));
    entry.set("type", e.type);
    entry.set("subtype", e.subtype);
    set_hex(entry, "offset", e.pos.offset);
    set_hex(entry, "size", e.pos.size);
    set_text(entry, "label", label_text(e));
    set_hex(entry, "flags", e.flags);
    entries.push(std::move(entry));
  }
  table.set("entries", std::move(entries));
  return table;
}

json::value json_image(const std::string& path, const image_plan& plan, const std::vector<esp_partition_info_t>& parts) {
  json::value image = json::value::object();
  set_text(image, "path", path);
  set_hex(image, "length", plan.data_end);
  json::value erased = json::value::array();
  for (const std::size_t i : plan.erased) {
    json::value range = json::value::object();
    set_partition(range, parts, i);
    set_hex(range, "size", parts[i].pos.size);
    const bool forgotten = std::find(plan.forgotten.begin(), plan.forgotten.end(), i) != plan.forgotten.end();
    range.set("why", plan.rf_part == i && !plan.rf_kept ? "rf-data" : forgotten ? "forget-secrets" : "erase-option");
    erased.push(std::move(range));
  }
  image.set("erased", std::move(erased));
  // --forget-secrets', --nvs-erase's and --nvs-set's edits: where the image's bytes are not the dump's.
  json::value patched = json::value::array();
  for (const byte_patch& p : plan.patches) {
    json::value range = json::value::object();
    set_hex(range, "offset", p.offset);
    range.set("length", std::uint64_t{p.bytes.size()});
    patched.push(std::move(range));
  }
  image.set("patched", std::move(patched));
  return image;
}

// "arguments" holds the words one by one, so a program can run them without parsing quotes. "line"
// is stored as passed: write_image takes the newline off before it calls.
json::value json_command(const std::vector<std::string>& arguments, const std::string& line) {
  json::value command = json::value::object();
  json::value argv = json::value::array();
  for (const std::string& a : arguments) argv.push(a);
  command.set("arguments", std::move(argv));
  command.set("line", line);
  return command;
}

// Sets members that json_dump made null or empty. A missing bootloader, otadata or verdict is
// written as an empty value.
void set_checks(json::value& dump, const dump_survey& s, const std::optional<boot_verdict>& verdict) {
  dump.set("chip", s.bootloader ? json::value(chip_name(s.bootloader->image.header.chip_id)) : json::value());
  dump.set("bootloader", s.bootloader ? json_bootloader(*s.bootloader) : json::value());
  json::value apps = json::value::array();
  // Stops at the shorter list, because json_app looks up both by i. Entries without a check are
  // skipped, so a reader must use an app's "partition", not its place in the array, to find it in
  // the table.
  for (std::size_t i = 0; i < s.apps.size() && i < s.parts.size(); ++i) {
    if (s.apps[i]) apps.push(json_app(s, i));
  }
  dump.set("apps", std::move(apps));
  dump.set("otadata", s.otadata ? json_otadata(s) : json::value());
  dump.set("boot", verdict ? json_boot(s, *verdict) : json::value());
}

json::value json_nvs_summary(const dump_survey& s, const nvs_app& app) {
  json::value out = json::value::array();
  // What the clone carries, edits made, as the checks read it (the same reading where they
  // read it the same way).
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    const esp_partition_info_t& e = s.parts[i];
    if (!is_data(e, subtype_nvs) || e.pos.size == 0 || s.plan.erases(i)) continue;
    const nvs_findings f = nvs_findings_of(s, i, app);
    const nvs::contents& c = f.contents;
    json::value part = json::value::object();
    set_partition(part, s.parts, i);
    set_hex(part, "size", e.pos.size);
    part.set("formatted", c.formatted());
    part.set("encrypted", c.encrypted());
    part.set("pages", c.pages);
    part.set("pages_in_use", c.pages_in_use);
    part.set("entries", c.entries_good);
    json::value damage = json::value::object();
    damage.set("entries_bad_crc", c.entries_bad_crc);
    damage.set("entries_bad_span", c.entries_bad_span);
    damage.set("values_lost", c.values_lost);
    damage.set("pages_marked_corrupt", c.pages_marked_corrupt);
    damage.set("pages_not_nvs", c.pages_not_nvs);
    part.set("damage", std::move(damage));
    json::value namespaces = json::value::array();
    for (const auto& [name, items] : f.keys) {
      json::value ns = json::value::object();
      set_text(ns, "name", name);
      ns.set("items", std::uint64_t{items});
      namespaces.push(std::move(ns));
    }
    part.set("namespaces", std::move(namespaces));
    if (f.station_ssid) {
      set_text(part, "station_ssid", *f.station_ssid);
    } else {
      part.set("station_ssid", nullptr);
    }
    part.set("station_password", f.station_password);
    json::value credentials = json::value::array();
    for (const std::string& c : f.credentials) credentials.push(c);
    part.set("credentials", std::move(credentials));
    part.set("calibration_mac", f.calibration_mac ? json::value(*f.calibration_mac) : json::value());
    out.push(std::move(part));
  }
  return out;
}

json::value json_nvs_item(const std::string& label, const nvs::item& it, bool show_secrets) {
  json::value out = json::value::object();
  set_text(out, "label", label);
  out.set("namespace_index", it.ns_index);
  // An item without a namespace name gets null, and "namespace_index" still tells which one it
  // belongs to.
  if (it.name_space.empty()) {
    out.set("namespace", nullptr);
  } else {
    set_text(out, "namespace", it.name_space);
  }
  set_text(out, "key", it.key);
  out.set("type", nvs::type_name(it.type));
  const bool secret = is_secret(it);
  out.set("secret", secret);
  // An integer's size is the width of its type; other items give their stored size.
  out.set("size", it.is_integer() ? std::uint64_t{it.width()} : it.size);
  json::value value;
  // A secret that is not to be shown leaves value empty, while its key, type and size are still
  // written. "secret" tells a reader why there is no value.
  if (!secret || show_secrets) {
    if (it.is_integer() && it.is_signed()) {
      // Tested before the plain integers, so that a negative number keeps its sign; bits is
      // written as it stands for unsigned types.
      value = it.signed_value();
    } else if (it.is_integer()) {
      value = it.bits;
    } else if (it.type == nvs::type_string) {
      set_text(out, "value", it.text);
      // Returns here because set_text has already written "value", and perhaps "value_bytes";
      // going on would set "value" again from the empty variable.
      return out;
    } else {
      // Whatever is neither an integer nor a string is written as hex.
      value = hex_bytes(it.value);
    }
  }
  out.set("value", std::move(value));
  return out;
}

namespace {

// Where a filesystem lies: its partition's index (null for an image given alone), label,
// offset and size.
void set_filesystem_place(json::value& object, const partition_filesystem& p) {
  object.set("partition", p.part ? json::value(std::uint64_t{*p.part}) : json::value());
  set_text(object, "label", p.label);
}

}  // namespace

json::value json_filesystems(const std::vector<partition_filesystem>& found) {
  json::value out = json::value::array();
  for (const partition_filesystem& p : found) {
    json::value fs = json::value::object();
    set_filesystem_place(fs, p);
    set_hex(fs, "offset", p.offset);
    set_hex(fs, "size", p.size);
    fs.set("cut", p.cut);
    fs.set("format", p.fs.format);
    fs.set("version", p.fs.version.empty() ? json::value() : json::value(p.fs.version));
    json::value geometry = json::value::object();
    for (const auto& [key, value] : p.fs.geometry) geometry.set(key, value);
    fs.set("geometry", std::move(geometry));
    std::uint64_t files = 0, folders = 0;
    for (const fs_node& n : p.fs.nodes) ++(n.directory ? folders : files);
    fs.set("files", files);
    fs.set("folders", folders);
    fs.set("bytes_used", p.fs.bytes_used);
    fs.set("bytes_free", p.fs.bytes_free);
    json::value problems = json::value::array();
    for (const fs_problem& problem : p.fs.problems) {
      json::value one = json::value::object();
      one.set("code", problem.code);
      one.set("message", problem.text);
      problems.push(std::move(one));
    }
    fs.set("problems", std::move(problems));
    out.push(std::move(fs));
  }
  return out;
}

json::value json_files(const std::vector<partition_filesystem>& found) {
  json::value out = json::value::array();
  for (const partition_filesystem& p : found) {
    for (const fs_node& n : p.fs.nodes) {
      if (n.directory) continue;
      json::value file = json::value::object();
      set_filesystem_place(file, p);
      set_text(file, "path", n.path);
      file.set("size", n.size);
      file.set("mtime", n.mtime ? json::value(*n.mtime) : json::value());
      out.push(std::move(file));
    }
  }
  return out;
}

json::value json_split(const std::string& dir, const std::vector<flash_file>& files,
                       const std::vector<flash_file>& encrypted) {
  json::value out = json::value::object();
  set_text(out, "folder", dir);
  json::value list = json::value::array();
  for (const flash_file& f : files) {
    json::value file = json::value::object();
    set_hex(file, "offset", f.offset);
    set_text(file, "path", f.path);
    file.set("encrypted", std::any_of(encrypted.begin(), encrypted.end(), [&](const flash_file& e) { return e.path == f.path; }));
    list.push(std::move(file));
  }
  out.set("files", std::move(list));
  return out;
}

json::value json_map(const flash_layout& layout, const std::vector<esp_partition_info_t>& parts) {
  json::value out = json::value::object();
  json::value list = json::value::array();
  for (const layout_region& r : layout.regions()) {
    json::value item = json::value::object();
    item.set("kind", r.names().json);
    set_hex(item, "begin", r.begin);
    set_hex(item, "end", r.end);
    if (r.kind == region_kind::partition) {
      item.set("partition", std::uint64_t{r.part});
      set_text(item, "label", label_text(parts[r.part]));
    } else {
      item.set("partition", nullptr);
      item.set("label", nullptr);
    }
    list.push(std::move(item));
  }
  out.set("regions", std::move(list));
  json::value erased = json::value::array();
  for (const blank_range& b : layout.erased) {
    json::value range = json::value::object();
    set_hex(range, "begin", b.begin);
    set_hex(range, "end", b.end);
    erased.push(std::move(range));
  }
  out.set("erased", std::move(erased));
  return out;
}

}  // namespace flashimg
