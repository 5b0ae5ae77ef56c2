// What a board keeps that a clone must not carry: the NVS keys that hold a credential, one
// row a stack's key with where the stack writes it, and the partitions that hold credentials
// or RAM whole. The --nvs listing, --nvs-csv, --json and -v mask by these rules, and
// --forget-secrets erases by them, so that what is masked and what is forgotten never differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/nvs.h"
#include "formats/partition_table.h"

namespace flashimg {

// One stack's credential keys. A pattern matches a name whole, '*' standing for any run of
// characters.
struct nvs_secret_rule {
  const char* stack;
  const char* name_space;  // nullptr: any namespace
  const char* key;
  const char* written_by;  // where the stack writes the key
};

// The stacks' rows, in the order checked.
std::span<const nvs_secret_rule> nvs_secret_rules();

// A credential: a key a row names; in any namespace, a key with a word that says so (pass,
// pwd, pw, psk, pmk, secret, token, key, cert, crt, priv, credentials, jwt, bearer, apikey,
// eap and their longer forms), words being parted by anything but letters and digits or by
// a capital after a small letter; or a string or blob that holds a PEM private key.
bool is_secret(const nvs::item& it);

// is_secret for the items of one namespace, the rules that hold in it picked once: a
// partition's items are asked about a namespace at a time.
class namespace_secrets {
 public:
  explicit namespace_secrets(std::string name_space);
  const std::string& name_space() const { return name_space_; }
  // is_secret(it), it being of this namespace.
  bool holds(const nvs::item& it) const;

 private:
  std::string name_space_;
  std::vector<std::size_t> rules_;  // the rows that hold in it
};

// The same rules for a file's name: a word of the credential words above in it
// ("/certs/server.key", "/wifi_pass.txt"; not "/www/keyboard.js").
bool names_secret(std::string_view name);
// Whether bytes hold a PEM private key ("-----BEGIN PRIVATE KEY-----", or RSA, EC, ENCRYPTED,
// OPENSSH before PRIVATE); a file is read a piece at a time, so a key across two pieces is
// found by handing the end of the one before again: private_key_marker_size - 1 bytes.
bool holds_private_key(std::span<const std::uint8_t> bytes);
inline constexpr std::size_t private_key_marker_size = 17;

// A partition --forget-secrets erases whole, what it holds, and whose it is.
struct secret_partition {
  const char* holds;       // "the RAM of the source board at its last crash"
  const char* written_by;  // where the firmware writes it
};

// The row of e, or nullptr where e holds no credential as a whole.
const secret_partition* find_secret_partition(const esp_partition_info_t& e);

}  // namespace flashimg
