#include "core/storage/footage_prepare.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <utility>

#include "core/digest.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/numfmt.h"
#include "core/storage/path_gate.h"
#include "core/storage/footage.h"
#include "core/storage/fusion.h"
#include "core/storage/sei.h"
#include "core/storage/staging.h"
#include "core/text.h"

namespace core::storage::footage {
namespace {

using json = nlohmann::ordered_json;

// A clip's SEI CSV, drafted while the minute's later clips are still being read from the drive:
// its text and digest, and its file written and flushed under a temporary name, put in place only
// when the minute is staged. A failed write waits in `error` until then, so a minute that is
// never staged fails nothing.
struct CsvDraft {
  std::string text;
  std::string sha256;
  std::optional<fsutil::PendingFile> file;
  std::exception_ptr error;
};

using Messages = std::shared_ptr<const std::vector<SeiMetadata>>;

CsvDraft draft_csv(const Messages& messages, const std::string& path) {
  CsvDraft draft;
  draft.text = sei::sei_csv_text(*messages);
  draft.sha256 = digest::sha256_hex(draft.text);
  try {
    draft.file.emplace(path, draft.text);
  } catch (const std::exception&) {
    draft.error = std::current_exception();
  }
  return draft;
}

// Drafts a clip's CSV: `now` on a helper thread, beside the reading of the next clip from the
// drive, which mostly waits; otherwise when staging asks for it (clips in memory are read faster
// than a draft is written, and a draft beside them only slows them). Drafts run one after another
// in clip order (each after `previous`, which then stands for this one), so a disk that fills up
// fails them as writing them in turn would; a draft left for later is never waited for by one
// started now.
std::future<CsvDraft> start_draft(const Messages& messages, const std::string& path, bool now,
                                  std::shared_future<void>& previous) {
  std::promise<void> drafted;
  std::shared_future<void> before = std::exchange(previous, drafted.get_future().share());
  const auto policy = now ? std::launch::async : std::launch::deferred;
  return std::async(policy, [messages, path, before, drafted = std::move(drafted)]() mutable {
    if (before.valid()) before.wait();
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } done{drafted};
    return draft_csv(messages, path);
  });
}

// A clip that passed the check: its label, real path, status and messages, its SHA-256 when the
// clip was read whole for them, and its CSV in the making.
struct Extracted {
  json camera;
  std::string real_path;
  struct stat st;
  Messages messages;  // shared with the CSV draft
  std::string sha256;
  std::string csv_name, csv_path;
  std::future<CsvDraft> csv;
};

// Python's notion of an "empty" value: null, false, zero, "", [] and {}.
bool is_empty_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The five thresholds of one call: the page's value when present, else the default.
class Thresholds {
 public:
  explicit Thresholds(const json& given) {
    if (is_empty_value(given)) return;
    if (!given.is_object()) throw ValueError("thresholds must be an object, got " + text::quoted(given.dump()));
    t_ = given;
  }
  // The threshold as a number; a non-number fails only when a comparison needs it.
  double get(const char* key, int fallback) const {
    if (!t_.contains(key)) return fallback;
    const json& v = t_.at(key);
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw ValueError(std::string("threshold ") + key + " is not a number: " + text::quoted(v.dump()));
  }

 private:
  json t_ = json::object();
};

const json& required(const json& obj, const char* key, const char* what) {
  if (!obj.is_object() || !obj.contains(key)) throw ValueError(std::string(what) + " has no " + key);
  return obj.at(key);
}

std::string required_text(const json& obj, const char* key, const char* what) {
  const json& v = required(obj, key, what);
  if (!v.is_string()) throw ValueError(std::string(what) + " " + key + " is not a text");
  return v.get<std::string>();
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OSError::from_errno(errno, "cannot read the status of " + path);
  return st.st_size;
}

// Compensated (Neumaier) sum, then the mean rounded to two decimals.
double mean_two_decimals(const std::vector<double>& xs) {
  double sum = 0, c = 0;
  for (double x : xs) {
    double t = sum + x;
    c += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
    sum = t;
  }
  return numfmt::round_to((sum + c) / static_cast<double>(xs.size()), 2);
}

// Sets the fields every staged item completes after eligible_item built it.
json staged_item(const std::string& name, const std::string& path, std::int64_t size, const char* type,
                 const json& ts, const std::string& stem, const json& camera, const std::string& hash) {
  json item = eligible_item(name, path, size, type, 0);
  item["ts"] = ts;
  item["minute"] = stem;
  item["camera"] = camera;
  item["hash"] = hash;
  return item;
}

struct Collected {
  json clips = json::array(), sei = json::array(), fused = json::array(), verdicts = json::array();
  std::vector<sei::TripPoint> points;
  int no_valid_sei = 0;
  int dropped_minutes = 0;
};

// Checks and extracts every clip of the minute; false when any failed (all are still examined).
bool extract_minute(const json& clips, const std::vector<std::string>& roots, const std::string& staging,
                    std::vector<Extracted>& out, Collected& acc) {
  bool failed = false;
  std::shared_future<void> previous_draft;
  bool draft_now = true;
  for (const json& clip : clips) {
    const std::string path = required_text(clip, "path", "a clip");
    auto real = path_gate::safe_external_path(path, roots, true);
    if (!real) {
      failed = true;
      continue;
    }
    Extracted e;
    if (::stat(real->c_str(), &e.st) != 0) {
      failed = true;
      continue;
    }
    // A clip that must come from the drive is read once, in order, and hashed from the same
    // bytes; one already in memory gives only its metadata here and is hashed when staged.
    digest::Sha256 sha;
    sei::ClipRead read = sei::read_clip(*real, [&sha](std::string_view block) { sha.update(block); });
    if (read.messages.empty()) {
      ++acc.no_valid_sei;
      failed = true;
      continue;
    }
    if (!clip.contains("camera")) throw ValueError("a clip has no camera: " + text::quoted(path));
    e.camera = clip.at("camera");
    e.real_path = *real;
    e.messages = std::make_shared<const std::vector<SeiMetadata>>(std::move(read.messages));
    if (read.whole_file) e.sha256 = sha.hex();
    e.csv_name = std::string(footage::stem(last_component(e.real_path))) + ".sei";
    e.csv_path = fsutil::join(staging, e.csv_name);
    // Once a clip came from memory, the minute's later drafts wait for staging too.
    draft_now = draft_now && read.whole_file;
    e.csv = start_draft(e.messages, e.csv_path, draft_now, previous_draft);
    out.push_back(std::move(e));
  }
  return !failed;
}

std::string camera_label(const Extracted& e) {
  if (!e.camera.is_string()) throw ValueError("a clip's camera is not a text: " + text::quoted(e.real_path));
  return e.camera.get<std::string>();
}

void stage_minute(std::vector<Extracted>& extracted, const std::string& stem, const json& ts,
                  const std::string& staging, Collected& acc) {
  // Hashing reads every byte of every clip and dominates the preparation; the clips not hashed
  // on their way from the drive are hashed side by side from memory while this thread fuses the
  // CSVs and puts them in place, so the rest hides under it.
  std::vector<std::future<std::string>> clip_hashes;
  for (const Extracted& e : extracted) {
    if (!e.sha256.empty()) {
      std::promise<std::string> known;
      known.set_value(e.sha256);
      clip_hashes.push_back(known.get_future());
    } else {
      clip_hashes.push_back(std::async(std::launch::async, sha256_file, e.real_path));
    }
  }
  struct Staged {
    std::string camera, name, csv_name, csv_path, csv_hash;
    std::int64_t csv_size;
  };
  std::vector<Staged> staged;
  std::vector<CsvDraft> drafts;
  std::vector<fusion::FusionInput> inputs;
  json cameras = json::array();
  for (Extracted& e : extracted) {
    Staged st;
    st.camera = camera_label(e);
    st.name = last_component(e.real_path);
    st.csv_name = e.csv_name;
    st.csv_path = e.csv_path;
    // The CSV is hashed and fused from the very bytes written, so no re-read can see another file.
    CsvDraft draft = e.csv.get();
    st.csv_size = static_cast<std::int64_t>(draft.text.size());
    st.csv_hash = draft.sha256;
    inputs.push_back({st.camera, std::move(draft.text)});
    cameras.push_back(st.camera);
    staged.push_back(std::move(st));
    drafts.push_back(std::move(draft));
  }
  fusion::FusedSei fused = fusion::fuse_sei_files(inputs);
  // The CSVs go in place in clip order; the first that could not be written fails the call before
  // the fused file is written, as writing them in turn would.
  for (CsvDraft& draft : drafts) {
    if (draft.error) std::rethrow_exception(draft.error);
    draft.file->commit();
  }
  const std::string fused_name = stem + ".fused.sei";
  const std::string fused_path = fsutil::join(staging, fused_name);
  fsutil::write_file_atomic(fused_path, fused.bytes);

  for (size_t i = 0; i < extracted.size(); ++i) {
    const Staged& st = staged[i];
    acc.clips.push_back(staged_item(st.name, extracted[i].real_path, extracted[i].st.st_size, "recent", ts, stem,
                                    st.camera, clip_hashes[i].get()));
    acc.sei.push_back(staged_item(st.csv_name, st.csv_path, st.csv_size, "sei", ts, stem, st.camera, st.csv_hash));
  }
  json item = staged_item(fused_name, fused_path, static_cast<std::int64_t>(fused.bytes.size()), "fused_sei", ts,
                          stem, nullptr, fused.digest);
  item["cameras"] = cameras;
  acc.fused.push_back(std::move(item));
}

// Judges one minute that was not dropped, stages it when eligible and keeps its trip points.
void judge_minute(const json& minute, std::vector<Extracted>& extracted, const Thresholds& t,
                  const std::string& staging, Collected& acc) {
  const std::string stem = required_text(minute, "stem", "a minute");
  const json& ts = required(minute, "ts", "a minute");
  if (!ts.is_number()) throw ValueError("minute " + text::quoted(stem) + " ts is not a number");
  if (stem.size() != 19 || !parse_minute_stem(stem))
    throw ValueError("time data " + text::quoted(stem) + " does not match format '%Y-%m-%d_%H-%M-%S'");

  const Extracted* source = &extracted.front();
  for (const Extracted& e : extracted)
    if (e.camera.is_string() && e.camera.get<std::string>() == "front") source = &e;

  const auto row_count = static_cast<std::int64_t>(source->messages->size());
  const std::vector<double> samples = sei::speed_samples_kmh(*source->messages);
  const double avg = mean_two_decimals(samples);
  const int hour = std::stoi(stem.substr(11, 2));
  const bool night = hour >= t.get("night_start_time", NIGHT_START_TIME) ||
                     hour < t.get("night_end_time", NIGHT_END_TIME);
  const bool eligible = static_cast<double>(row_count) >= t.get("min_sei_rows_per_minute", MIN_SEI_ROWS_PER_MINUTE) &&
                        !night && t.get("min_speed_kmh", MIN_SPEED_KMH) <= avg &&
                        avg <= t.get("max_speed_kmh", MAX_SPEED_KMH);

  json verdict;
  verdict["minute"] = stem;
  verdict["eligible"] = eligible;
  verdict["row_count"] = row_count;
  verdict["samples_kmh"] = samples;
  verdict["avg_speed_kmh"] = avg;
  verdict["hour"] = hour;
  acc.verdicts.push_back(std::move(verdict));

  if (eligible) stage_minute(extracted, stem, ts, staging, acc);

  auto points = sei::sample_trip_points({sei::TimedClip{ts.get<double>(), *source->messages}});
  acc.points.insert(acc.points.end(), points.begin(), points.end());
}

json gps_item(const std::string& path) {
  const std::string name = last_component(path);
  auto day = parse_date(std::string_view(name).substr(0, std::min<size_t>(10, name.size())));
  if (!day) throw ValueError("day log name without a date: " + text::quoted(name));
  const std::int64_t midnight = local_to_epoch(DateTime{*day, 0, 0, 0});
  json item = eligible_item(name, path, file_size(path), "gps", midnight);
  item["hash"] = sha256_file(path);
  return item;
}

}  // namespace

std::string sha256_file(const std::string& path) { return digest::sha256_file_hex(path); }

json prepare_upload_set(const json& minutes, const std::vector<std::string>& roots, const std::string& staging_dir,
                        const json& thresholds) {
  const std::string staging = staging_dir.empty() ? staging::dir() : staging_dir;
  fsutil::make_dirs(staging);
  const Thresholds t(thresholds);
  if (!minutes.is_array()) throw ValueError("minutes must be a list");

  Collected acc;
  for (const json& minute : minutes) {
    const json& clips = required(minute, "clips", "a minute");
    if (!clips.is_array()) throw ValueError("a minute's clips must be a list");
    std::vector<Extracted> extracted;
    // A minute without clips has nothing to judge: it is dropped like one whose clip failed.
    if (clips.empty() || !extract_minute(clips, roots, staging, extracted, acc)) {
      ++acc.dropped_minutes;
      continue;
    }
    judge_minute(minute, extracted, t, staging, acc);
  }

  std::stable_sort(acc.points.begin(), acc.points.end(),
                   [](const sei::TripPoint& a, const sei::TripPoint& b) { return a.time < b.time; });
  json gps = json::array();
  for (const std::string& path : sei::write_day_gps_logs(acc.points, staging)) gps.push_back(gps_item(path));

  json result;
  result["clips"] = std::move(acc.clips);
  result["sei"] = std::move(acc.sei);
  result["fused"] = std::move(acc.fused);
  result["gps"] = std::move(gps);
  result["no_valid_sei"] = acc.no_valid_sei;
  result["dropped_minutes"] = acc.dropped_minutes;
  result["verdicts"] = std::move(acc.verdicts);
  return result;
}

}  // namespace core::storage::footage
