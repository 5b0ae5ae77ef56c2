// What a --json document holds, as tests/json_check.py reads it: parsed as python3 -m json.tool
// parses it, validated against docs/flashimg.schema.json, then every leaf by its path.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace json_check {

struct document {
  int status = -1;                           // 0: valid; 77: the checker cannot run; else: invalid
  std::string problem;                       // why, where status is not 0
  std::map<std::string, std::string> at;     // "dumps.0.path" -> "\"flash.bin\"", each leaf in JSON
};

inline document check(const std::filesystem::path& doc) {
  document d;
  const std::string command = "python3 '" + std::string(JSON_CHECK) + "' '" + std::string(JSON_SCHEMA) + "' '" +
                              doc.string() + "' 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {77, "popen failed", {}};
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) text.append(chunk, n);
  const int w = pclose(p);
  d.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  if (d.status == 127) {
    d.status = 77;
    text = "python3 is missing";
  }
  if (d.status != 0) {
    d.problem = text;
    return d;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) d.at[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return d;
}

// s as a JSON string, for comparing with a leaf: q("ota_0") is "\"ota_0\"".
inline std::string q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace json_check

// Checks the document at path into doc: skips the test where python3 or its jsonschema is
// missing, fails it where the document does not parse or validate.
#define CHECK_JSON(doc, path)                                   \
  const json_check::document doc = json_check::check(path);    \
  if ((doc).status == 77) GTEST_SKIP() << (doc).problem;        \
  ASSERT_EQ((doc).status, 0) << (doc).problem
