// Configuration defaults, the token and the config.json codec.
#include "store/config.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace kilnyard {

Config DefaultConfig() {
  Config c;
  c.Addr = ":8080";
  c.RepoLocator = "git@example.com:kilnyard/kilnyard.git";
  c.RepoName = "kilnyard";
  c.DataDir = "./data";
  c.Cleanup = true;
  c.Runner = "local";
  c.ConfigPath = "./config.json";
  return c;
}

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogFatal(SysError("getrandom", "", errno).message);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    token.push_back(k_hex[b >> 4]);
    token.push_back(k_hex[b & 0xf]);
  }
  return token;
}

std::string EncodeConfig(const Config& config) {
  std::string out = "{\n";
  auto member = [&out](std::string_view key, bool last, auto&& write_value) {
    out.append("  ");
    AppendJsonString(out, key);
    out.append(": ");
    write_value();
    out.append(last ? "\n" : ",\n");
  };
  auto str = [&out](const std::string& s) { return [&out, &s] { AppendJsonString(out, s); }; };
  member("Addr", false, str(config.Addr));
  member("RepoLocator", false, str(config.RepoLocator));
  member("RepoName", false, str(config.RepoName));
  member("DataDir", false, str(config.DataDir));
  member("Cleanup", false, [&] { out.append(config.Cleanup ? "true" : "false"); });
  member("Token", false, str(config.Token));
  member("WebhookSecret", false, str(config.WebhookSecret));
  auto list = [&out](const std::vector<std::string>& items) {
    return [&out, &items] {
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.append("[\n");
      for (size_t i = 0; i < items.size(); ++i) {
        out.append("    ");
        AppendJsonString(out, items[i]);
        out.append(i + 1 < items.size() ? ",\n" : "\n");
      }
      out.append("  ]");
    };
  };
  member("TestCommands", false, list(config.TestCommands));
  member("KeepBackups", false, [&] { out.append(std::to_string(config.KeepBackups)); });
  auto integer = [&out](int64_t v) { return [&out, v] { out.append(std::to_string(v)); }; };
  member("MaxBuilds", false, integer(config.MaxBuilds));
  member("MaxQueued", false, integer(config.MaxQueued));
  member("BuildTimeout", false, str(config.BuildTimeout));
  member("MaxOutput", false, integer(config.MaxOutput));
  member("MaxLiveReaders", false, integer(config.MaxLiveReaders));
  member("Runner", false, str(config.Runner));
  member("SlurmArgs", false, list(config.SlurmArgs));
  member("TLSCert", false, str(config.TLSCert));
  member("TLSKey", true, str(config.TLSKey));
  out.append("}");
  return out;
}

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance without regard to case.
size_t editDistanceFold(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min(
          {above + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string typeError(const nlohmann::json& value, std::string_view field, std::string_view want) {
  return "cannot unmarshal " + std::string(value.type_name()) + " into config field " +
         std::string(field) + " of type " + std::string(want);
}

// A parse error as "line L, column C: what", the position counted in `text`
// from the parser's byte offset (one past the offending byte).
std::string syntaxError(std::string_view text, const nlohmann::json::parse_error& e) {
  const size_t end = std::min<size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The library's text repeats the position before ": "; keep what follows.
  std::string_view what = e.what();
  if (size_t column = what.find("column "); column != std::string_view::npos) {
    if (size_t colon = what.find(": ", column); colon != std::string_view::npos)
      what.remove_prefix(colon + 2);
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(end - line_start + 1) +
         ": " + std::string(what);
}

struct Field {
  std::string_view name;
  std::string* text = nullptr;
  bool* flag = nullptr;
  std::vector<std::string>* list = nullptr;
  int64_t* number = nullptr;
};

// The file's keys bound to the fields of `config`, in file order.
std::vector<Field> fieldsOf(Config& config) {
  return {
      {"Addr", &config.Addr},
      {"RepoLocator", &config.RepoLocator},
      {"RepoName", &config.RepoName},
      {"DataDir", &config.DataDir},
      {"Cleanup", nullptr, &config.Cleanup},
      {"Token", &config.Token},
      {"WebhookSecret", &config.WebhookSecret},
      {"TestCommands", nullptr, nullptr, &config.TestCommands},
      {"KeepBackups", nullptr, nullptr, nullptr, &config.KeepBackups},
      {"MaxBuilds", nullptr, nullptr, nullptr, &config.MaxBuilds},
      {"MaxQueued", nullptr, nullptr, nullptr, &config.MaxQueued},
      {"BuildTimeout", &config.BuildTimeout},
      {"MaxOutput", nullptr, nullptr, nullptr, &config.MaxOutput},
      {"MaxLiveReaders", nullptr, nullptr, nullptr, &config.MaxLiveReaders},
      {"Runner", &config.Runner},
      {"SlurmArgs", nullptr, nullptr, &config.SlurmArgs},
      {"TLSCert", &config.TLSCert},
      {"TLSKey", &config.TLSKey},
  };
}

}  // namespace

std::vector<std::string_view> ConfigKeys() {
  Config unused;
  std::vector<std::string_view> keys;
  for (const Field& field : fieldsOf(unused)) keys.push_back(field.name);
  return keys;
}

std::optional<std::string_view> NearestConfigKey(std::string_view key) {
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  for (std::string_view known : ConfigKeys()) {
    const size_t distance = editDistanceFold(key, known);
    const size_t shorter = std::min(key.size(), known.size());
    const bool prefix = shorter >= 3 && EqualFold(key.substr(0, shorter), known.substr(0, shorter));
    // Near: a typo or two (more in a long key), or a key cut short or run on.
    const bool near = distance <= std::max<size_t>(2, known.size() / 3) || prefix;
    if (near && distance < key.size() && (!best || distance < best_distance)) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

Status DecodeConfig(std::string_view text, Config& config, std::vector<std::string>* unknown_keys) {
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(text)};
    // Stream extraction reads the first JSON value and ignores what follows.
    in >> doc;
  } catch (const nlohmann::json::parse_error& e) {
    return Error{syntaxError(text, e)};
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  if (doc.is_null()) return Ok();
  if (!doc.is_object())
    return Error{"cannot unmarshal " + std::string(doc.type_name()) + " into config"};

  const std::vector<Field> fields = fieldsOf(config);
  if (unknown_keys) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const bool known = std::any_of(fields.begin(), fields.end(),
                                     [&](const Field& f) { return EqualFold(it.key(), f.name); });
      if (!known) unknown_keys->push_back(it.key());
    }
  }
  for (const Field& field : fields) {
    // An exact key wins; otherwise the first key equal without regard to case.
    const nlohmann::json* value = nullptr;
    auto exact = doc.find(std::string(field.name));
    if (exact != doc.end()) {
      value = &*exact;
    } else {
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (EqualFold(it.key(), field.name)) {
          value = &it.value();
          break;
        }
      }
    }
    if (value == nullptr || value->is_null()) continue;
    if (field.text) {
      if (!value->is_string()) return Error{typeError(*value, field.name, "string")};
      *field.text = value->get<std::string>();
    } else if (field.number) {
      if (!value->is_number_integer()) return Error{typeError(*value, field.name, "int")};
      if (value->is_number_unsigned() &&
          value->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error{typeError(*value, field.name, "int")};
      }
      const int64_t n = value->get<int64_t>();
      if (n < 0) return Error{"config field " + std::string(field.name) + " must not be negative"};
      *field.number = n;
    } else if (field.flag) {
      if (!value->is_boolean()) return Error{typeError(*value, field.name, "bool")};
      *field.flag = value->get<bool>();
    } else {
      if (!value->is_array()) return Error{typeError(*value, field.name, "[]string")};
      std::vector<std::string> list;
      for (const auto& item : *value) {
        if (item.is_null()) {
          list.emplace_back();
          continue;
        }
        if (!item.is_string()) return Error{typeError(item, field.name, "string")};
        list.push_back(item.get<std::string>());
      }
      *field.list = std::move(list);
    }
  }
  if (!config.BuildTimeout.empty()) {
    if (auto limit = ParseDuration(config.BuildTimeout); !limit) {
      return Error{"config field BuildTimeout: " + limit.error()};
    }
  }
  return Ok();
}

}  // namespace kilnyard
