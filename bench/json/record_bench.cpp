// Round trip (decode + encode) of a 60-member record through the record layer, next to plain
// nlohmann parse + dump of the same text measured in the same run. Target: under 20 µs.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace {

namespace json = support::json;

// Measures decoding JSON text into a typed struct and encoding it again, against an untyped parse
// and dump. The describe functions tie JSON keys to struct members, and sample fills a Wide with
// values that are hard to carry through JSON. sample_text encodes that value once, and both
// benchmarks read the same string. main runs them, finds their times by name and prints the two
// side by side.
enum class Channel { stable, beta, nightly };

// The argument's value is unused; its type alone picks this overload. An enumerator added to
// Channel needs its name in this table too.
json::EnumNames<Channel> describe_enum(Channel) {
  return {"Channel", {{Channel::stable, "stable"}, {Channel::beta, "beta"}, {Channel::nightly, "nightly"}}};
}

struct Segment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string source;
  float mic_rms = 0;
  float system_rms = 0;

  // Segment is used inside Wide both as a list element and as an optional member, so nested
  // records are part of the measured work.
  static json::RecordDescriptor<Segment> describe() {
    return json::record("Segment", json::field("start_ms", &Segment::start_ms), json::field("end_ms", &Segment::end_ms),
                        json::field("source", &Segment::source), json::field("mic_rms", &Segment::mic_rms),
                        json::field("system_rms", &Segment::system_rms));
  }
};

// Sixty members of the kinds the program's records hold.
struct Wide {
  std::string s00, s01, s02, s03, s04, s05, s06, s07, s08, s09, s10, s11;
  std::uint64_t u00 = 0, u01 = 0, u02 = 0, u03 = 0, u04 = 0, u05 = 0;
  std::int64_t i00 = 0, i01 = 0, i02 = 0, i03 = 0;
  std::uint32_t w00 = 0, w01 = 0, w02 = 0, w03 = 0;
  std::uint8_t b00 = 0, b01 = 0;
  std::int32_t n00 = 0, n01 = 0;
  // The letter in a name marks the type, not the meaning: f members are bools, while r members are
  // floats and d members doubles.
  bool f00 = false, f01 = false, f02 = false, f03 = false, f04 = false, f05 = false, f06 = false, f07 = false;
  float r00 = 0, r01 = 0, r02 = 0, r03 = 0;
  double d00 = 0, d01 = 0;
  std::optional<std::string> o00, o01, o02, o03;
  std::optional<std::uint64_t> o04, o05;
  std::vector<std::string> l00, l01;
  std::vector<Segment> segments;
  std::map<std::string, std::string> settings;
  Channel channel = Channel::stable;
  json::Value extra;
  std::vector<float> levels;
  std::optional<Segment> last;

  static json::RecordDescriptor<Wide> describe() {
    using json::defaulted;
    using json::field;
    // Key and member pointer are given separately, so swapping two members of one type still
    // compiles and silently changes the text. The std::optional members go through json::optional,
    // the others through field or defaulted. A new member has to be listed here to take part in
    // the round trip.
    return json::record(
        "Wide", field("s00", &Wide::s00), field("s01", &Wide::s01), field("s02", &Wide::s02), field("s03", &Wide::s03),
        field("s04", &Wide::s04), field("s05", &Wide::s05), field("s06", &Wide::s06), field("s07", &Wide::s07),
        field("s08", &Wide::s08), field("s09", &Wide::s09), field("s10", &Wide::s10), field("s11", &Wide::s11),
        field("u00", &Wide::u00), field("u01", &Wide::u01), field("u02", &Wide::u02), field("u03", &Wide::u03),
        field("u04", &Wide::u04), field("u05", &Wide::u05), field("i00", &Wide::i00), field("i01", &Wide::i01),
        field("i02", &Wide::i02), field("i03", &Wide::i03), field("w00", &Wide::w00), field("w01", &Wide::w01),
        field("w02", &Wide::w02), field("w03", &Wide::w03), field("b00", &Wide::b00), field("b01", &Wide::b01),
        field("n00", &Wide::n00), field("n01", &Wide::n01), field("f00", &Wide::f00), field("f01", &Wide::f01),
        field("f02", &Wide::f02), field("f03", &Wide::f03), defaulted("f04", &Wide::f04), defaulted("f05", &Wide::f05),
        defaulted("f06", &Wide::f06), defaulted("f07", &Wide::f07), field("r00", &Wide::r00), field("r01", &Wide::r01),
        field("r02", &Wide::r02), field("r03", &Wide::r03), field("d00", &Wide::d00), field("d01", &Wide::d01),
        json::optional("o00", &Wide::o00), json::optional("o01", &Wide::o01), json::optional("o02", &Wide::o02),
        json::optional("o03", &Wide::o03), json::optional("o04", &Wide::o04), json::optional("o05", &Wide::o05),
        defaulted("l00", &Wide::l00), defaulted("l01", &Wide::l01), field("segments", &Wide::segments),
        defaulted("settings", &Wide::settings), defaulted("channel", &Wide::channel), defaulted("extra", &Wide::extra),
        defaulted("levels", &Wide::levels), json::optional("last", &Wide::last));
  }
};

Wide sample() {
  Wide w;
  std::string* strings[] = {&w.s00, &w.s01, &w.s02, &w.s03, &w.s04, &w.s05,
                            &w.s06, &w.s07, &w.s08, &w.s09, &w.s10, &w.s11};
  int n = 0;
  // Quotes in each string make the encoder escape and the decoder unescape: s00 ends up as: member
  // text number 0 with "quotes".
  for (std::string* s : strings) *s = "member text number " + std::to_string(n++) + " with \"quotes\"";
  // The largest 64-bit unsigned value, 2^64 - 1, fits neither a signed 64-bit integer nor a double
  // exactly. The next one, 2^53 + 1, would come back as 9007199254740992 if it passed through a
  // double.
  w.u00 = 18446744073709551615ull;
  w.u01 = 9007199254740993ull;  // above 2^53
  w.u02 = 1700000000000;
  w.u03 = 42;
  w.u04 = 7;
  w.u05 = 123456789;
  // One above the minimum, because the literal 9223372036854775808 does not fit in a long long
  // before the minus is applied.
  w.i00 = -9223372036854775807ll;
  w.i01 = -1;
  w.i02 = 1234567;
  w.i03 = 0;
  // Above 2147483647, so it would not fit in a signed 32-bit integer.
  w.w00 = 4000000000u;
  w.w01 = 16000;
  w.w02 = 48000;
  w.w03 = 1;
  w.b00 = 255;
  w.b01 = 3;
  w.n00 = -2147483647;
  w.n01 = 99;
  // f04 and f06 stay false while f05 and f07 become true, so the defaulted bools cover both a
  // default and a changed value.
  w.f00 = w.f02 = w.f05 = w.f07 = true;
  w.r00 = 0.1f;
  // The largest finite float; the neighbours add a fraction with no exact binary form and a very
  // small magnitude.
  w.r01 = 3.4028235e38f;
  w.r02 = 1e-7f;
  w.r03 = -2.5f;
  w.d00 = 0.1;
  w.d01 = 12345.678;
  // o01, o03 and o05 are left empty, so both present and absent optionals are covered.
  w.o00 = "present";
  w.o02 = "élan ünïcode ☃";
  w.o04 = 5;
  w.l00 = {"alpha", "beta", "gamma"};
  w.l01 = {"one"};
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Segments follow each other without gaps: i = 1 gives 1000 to 2000 from "mic", i = 2 gives
    // 2000 to 3000 from "system".
    w.segments.push_back(Segment{i * 1000, i * 1000 + 1000, i % 2 ? "mic" : "system", 0.25f, 0.5f});
  }
  w.settings = {{"TOLVANE_MEETING_A", "1"}, {"TOLVANE_MEETING_B", "two"}};
  w.channel = Channel::beta;
  w.extra = json::Object{{"kind", "note"}, {"tags", json::Array{1, 2, 3}}};
  w.levels = {0.0f, 0.5f, 1.0f};
  w.last = Segment{1, 2, "overlap", 0.125f, 0.0f};
  return w;
}

const std::string& sample_text() {
  static const std::string text = json::encode(sample(), json::Style::pretty);
  return text;
}

void RecordRoundTrip(benchmark::State& state) {
  // Fetched before the loop, so building and encoding the sample stays out of the timing.
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto decoded = json::decode<Wide>(text);
    if (!decoded) {
      state.SkipWithError(decoded.error().text().c_str());
      // Leaving the loop keeps the failed result from being dereferenced by the encode below.
      break;
    }
    std::string out = json::encode(*decoded, json::Style::pretty);
    benchmark::DoNotOptimize(out);
  }
}

void NlohmannParseDump(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    // The baseline stops at a generic tree: keys are not matched to members and numbers are not
    // converted to the struct's types.
    nlohmann::json parsed = nlohmann::json::parse(text);
    std::string out = parsed.dump(2);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(RecordRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannParseDump)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  const bench::Times& times = *timed;

  // These names must match the registered benchmark functions. If either is missing from the
  // results, the comparison is left out and the exit status is still 0.
  auto ours = times.find("RecordRoundTrip");
  auto theirs = times.find("NlohmannParseDump");
  if (ours != times.end() && theirs != times.end()) {
    std::printf("\n60-member record, %zu bytes of text:\n", sample_text().size());
    // Going over the target changes only the printed word, not the exit status.
    std::printf("  record decode + encode : %8.2f us  (target: under 20 us) %s\n", ours->second,
                ours->second < 20.0 ? "OK" : "OVER TARGET");
    std::printf("  nlohmann parse + dump  : %8.2f us\n", theirs->second);
  }
  return 0;
}
