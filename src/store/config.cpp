// Configuration defaults, the token and the config.json codec.
#include "store/config.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http/listen_addr.h"
#include "store/field_json.h"
#include "util/cron.h"
#include "util/digest.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/time_zone.h"

namespace kilnyard {

// Fields not set here keep the initialisers of Config, such as KeepBackups at 20.
Config DefaultConfig() {
  Config c;
  c.Addr = ":8080";
  c.RepoLocator = "git@example.com:kilnyard/kilnyard.git";
  c.RepoName = "kilnyard";
  c.DataDir = "./data";
  c.Cleanup = true;
  c.CancelSuperseded = true;
  c.Runner = "local";
  c.Sandbox = "bwrap";
  c.BuildUser = "nobody";
  c.Public.assign(k_read_kinds.begin(), k_read_kinds.end());
  // hardware_concurrency may return 0 when the count is unknown, and a MaxBuilds of 0 would mean
  // no limit, hence the floor of 1.
  c.MaxBuilds = std::max<int64_t>(1, std::thread::hardware_concurrency());
  c.ForgeContext = "kilnyard";
  c.NotifyOn = {"failure", "fixed"};
  c.NotifyFormat = "json";
  c.SendmailCommand = "/usr/sbin/sendmail";
  c.ConfigPath = "./config.json";
  return c;
}

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from `got`
  // until all 16 are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogFatal(SysError("getrandom", "", errno).message);
    }
    got += static_cast<size_t>(n);
  }
  return HexEncode({reinterpret_cast<const char*>(bytes), sizeof bytes});
}

std::string EncodeConfig(const Config& config) {
  std::string out;
  PlainJsonSink sink{out};
  AppendJsonRecord<0>(sink, config);
  return out;
}

namespace {

// Passing a negative char to std::tolower is undefined, so bytes above 0x7f go through unsigned
// char first.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance without regard to case.
size_t editDistanceFold(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: after round i, row[j] is the distance from the first
  // i characters of `a` to the first j of `b`. "Adr" against "Addr" ends at 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The previous row's value at j - 1, saved because row[j - 1] is overwritten before row[j]
    // needs it.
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

constexpr auto k_config_keys = FieldNames(k_config_fields);

// The member `name` of the JSON object `object`: an exact name wins,
// otherwise the first equal without regard to case; null when absent.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name) {
  auto exact = object.find(std::string(name));
  if (exact != object.end()) return &*exact;
  // The library keeps object members sorted by key, so "first" is in byte order, not file order:
  // of "addr" and "ADDR", the latter is taken for Addr.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Set `field` (called `name`) from the JSON `value`.
template <class X>
Status setField(X& field, std::string_view name, const nlohmann::json& value) {
  // One branch is compiled for each field type, and a type without a branch stops the build at the
  // static_assert. Lists are built aside and moved in at the end, so a bad element leaves `field`
  // as it was.
  if constexpr (std::is_same_v<X, std::string>) {
    if (!value.is_string()) return Error{typeError(value, name, "string")};
    field = value.get<std::string>();
  } else if constexpr (std::is_same_v<X, bool>) {
    if (!value.is_boolean()) return Error{typeError(value, name, "bool")};
    field = value.get<bool>();
  } else if constexpr (std::is_same_v<X, int64_t>) {
    if (!value.is_number_integer()) return Error{typeError(value, name, "int")};
    // The parser stores non-negative integers as unsigned. One above the int64_t maximum would
    // turn negative in the conversion below and get a misleading message.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error{typeError(value, name, "int")};
    }
    const int64_t n = value.get<int64_t>();
    if (n < 0) return Error{"config field " + std::string(name) + " must not be negative"};
    field = n;
  } else if constexpr (IsFieldList<X>::value && FieldRecord<typename X::value_type>) {
    // A list of records: each an object of the record's members, none other.
    using Record = typename X::value_type;
    if (!value.is_array()) return Error{typeError(value, name, "[]object")};
    X list;
    for (size_t i = 0; i < value.size(); ++i) {
      const nlohmann::json& item = value[i];
      // Names the entry in messages, as in "Schedules[0]"; the recursive call below extends it to
      // "Schedules[0].Cron".
      const std::string entry = std::string(name) + "[" + std::to_string(i) + "]";
      if (!item.is_object()) return Error{typeError(item, entry, "object")};
      // The null pointer only selects the overload of FieldsOf by type; it is not dereferenced.
      constexpr auto k_members = FieldNames(FieldsOf(static_cast<const Record*>(nullptr)));
      for (auto it = item.begin(); it != item.end(); ++it) {
        const bool known = std::any_of(k_members.begin(), k_members.end(),
                                       [&](std::string_view m) { return EqualFold(it.key(), m); });
        // Stricter than the top level, where unknown keys are merely listed: a misspelt
        // OnlyIfChanged would otherwise leave the flag false without a word.
        if (!known) {
          return Error{"config field " + entry + ": unknown member \"" + it.key() + "\""};
        }
      }
      // Starts from the record's defaults, which members that are absent or null keep. Nothing is
      // merged from the entries `field` held before.
      Record record;
      Status status = Ok();
      ForEachField(FieldsOf(&record), [&](const auto& member) {
        const nlohmann::json* v = findMember(item, member.name);
        if (v == nullptr || v->is_null()) return true;
        status = setField(member.Of(record), entry + "." + std::string(member.name), *v);
        // False asks for the walk to stop, so that a later member's success does not overwrite the
        // error in `status`.
        return static_cast<bool>(status);
      });
      if (!status) return status;
      list.push_back(std::move(record));
    }
    field = std::move(list);
  } else {
    static_assert(std::is_same_v<X, std::vector<std::string>>, "no file form for this type");
    if (!value.is_array()) return Error{typeError(value, name, "[]string")};
    std::vector<std::string> list;
    for (const auto& item : value) {
      // A null element becomes an empty string rather than an error, keeping its place in the
      // list.
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!item.is_string()) return Error{typeError(item, name, "string")};
      list.push_back(item.get<std::string>());
    }
    field = std::move(list);
  }
  return Ok();
}

// An error unless `value` of `field` is one of `known`.
template <size_t N>
Status checkName(std::string_view field, std::string_view value,
                 const std::array<std::string_view, N>& known) {
  // Values must match exactly, case included, unlike keys. An empty value passes only where
  // `known` lists one, as k_forges does; the message leaves that choice out.
  if (std::find(known.begin(), known.end(), value) != known.end()) return Ok();
  std::string names;
  for (std::string_view k : known) {
    if (!k.empty()) names += (names.empty() ? "" : ", ") + std::string(k);
  }
  return Error{"config field " + std::string(field) + ": \"" + std::string(value) +
               "\" is none of " + names};
}

}  // namespace

std::vector<std::string_view> ConfigKeys() { return {k_config_keys.begin(), k_config_keys.end()}; }

std::optional<std::string_view> NearestConfigKey(std::string_view key) {
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  for (std::string_view known : ConfigKeys()) {
    const size_t distance = editDistanceFold(key, known);
    const size_t shorter = std::min(key.size(), known.size());
    // Three characters at least, so that a key of one or two letters does not count as a prefix of
    // many keys.
    const bool prefix = shorter >= 3 && EqualFold(key.substr(0, shorter), known.substr(0, shorter));
    // Near: a typo or two (more in a long key), or a key cut short or run on.
    const bool near = distance <= std::max<size_t>(2, known.size() / 3) || prefix;
    // A key that would have to be rewritten entirely is no match: "Ad" is 2 edits from "Addr" but
    // only 2 long, so it gets no suggestion. "Notif" is 3 edits from "NotifyOn", over the limit of
    // 2, yet passes as a prefix. On a tie the key earlier in file order stays.
    if (near && distance < key.size() && (!best || distance < best_distance)) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

// Works in three steps: parse, fill the fields in table order, then check the values. Fields are
// written as they are read, so after an error `config` may hold part of the new values.
Status DecodeConfig(std::string_view text, Config& config, std::vector<std::string>* unknown_keys) {
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(text)};
    // Stream extraction reads the first JSON value and ignores what follows.
    in >> doc;
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from json::exception, so it has to be caught first for its byte offset
    // to be used; the handler below takes the rest, such as a number out of range.
    return Error{syntaxError(text, e)};
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  // A document that is just null changes nothing and skips the checks below.
  if (doc.is_null()) return Ok();
  if (!doc.is_object())
    return Error{"cannot unmarshal " + std::string(doc.type_name()) + " into config"};

  if (unknown_keys) {
    // Names are appended to what the caller's list already holds.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const bool known =
          std::any_of(k_config_keys.begin(), k_config_keys.end(),
                      [&](std::string_view name) { return EqualFold(it.key(), name); });
      if (!known) unknown_keys->push_back(it.key());
    }
  }
  Status status = Ok();
  ForEachField(k_config_fields, [&](const auto& field) {
    const nlohmann::json* value = findMember(doc, field.name);
    // A null value counts as an absent key and leaves the field as it was.
    if (value == nullptr || value->is_null()) return true;
    status = setField(field.Of(config), field.name, *value);
    return static_cast<bool>(status);
  });
  if (!status) return status;
  // From here on the checks read `config`, not the document, so values that were there before the
  // overlay are checked too.
  if (!config.BuildTimeout.empty()) {
    if (auto limit = ParseDuration(config.BuildTimeout); !limit) {
      return Error{"config field BuildTimeout: " + limit.error()};
    }
  }
  for (const std::string& kind : config.Public) {
    if (Status ok = checkName("Public", kind, k_read_kinds); !ok) return ok;
  }
  if (Status ok = checkName("Store", config.Store, k_stores); !ok) return ok;
  if (Status ok = checkName("ForgeStatus", config.ForgeStatus, k_forges); !ok) return ok;
  for (const std::string& kind : config.NotifyOn) {
    if (Status ok = checkName("NotifyOn", kind, k_notify_on); !ok) return ok;
  }
  // An empty format is refused, and Config itself leaves this field empty. Unless the text sets
  // NotifyFormat, `config` must therefore come in with one, as DefaultConfig gives it.
  if (Status ok = checkName("NotifyFormat", config.NotifyFormat, k_notify_formats); !ok) return ok;
  for (size_t i = 0; i < config.Schedules.size(); ++i) {
    if (Status checked = CheckSchedule(config.Schedules[i]); !checked) {
      return Error{"config field Schedules[" + std::to_string(i) + "]: " + checked.error()};
    }
  }
  return Ok();
}

Status CheckSchedule(const Schedule& schedule) {
  if (schedule.Branch.empty()) return Error{"Branch is empty"};
  // The parsed expression and the loaded zone are dropped; only whether they succeed matters here.
  if (auto cron = CronExpr::Parse(schedule.Cron); !cron) return Error{cron.error()};
  if (!schedule.TZ.empty()) {
    if (auto zone = TimeZone::Load(schedule.TZ); !zone) return Error{zone.error()};
  }
  return Ok();
}

std::string ServerURL(const Config& config) {
  std::string base = config.PublicURL;
  if (base.empty()) {
    base = config.TLSCert.empty() ? "http://" : "https://";
    // When Addr does not parse, the URL gets the machine's name and no port.
    auto addr = http::ParseListenAddr(config.Addr);
    std::string host = addr ? addr->host : std::string();
    if (host.empty()) {
      char name[256] = {};
      // The buffer is zeroed and its last byte withheld from gethostname, so even a name cut short
      // ends in a null. A failed call or an empty name gives "localhost".
      host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
    }
    // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart
    // from the one before the port.
    const bool v6 = host.find(':') != std::string::npos;
    if (v6) base.push_back('[');
    base.append(host);
    if (v6) base.push_back(']');
    if (addr) {
      base.push_back(':');
      base.append(std::to_string(addr->port));
    }
  }
  while (base.ends_with('/')) base.pop_back();
  // All final slashes are gone by now, not just one, so a path that begins with a slash can be
  // appended directly.
  return base;
}

}  // namespace kilnyard
