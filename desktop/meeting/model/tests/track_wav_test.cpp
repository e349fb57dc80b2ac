// Track files as bytes on disk: what the writer leaves (finalised or dropped), what it refuses to
// write through, how a header a capture cut short is rebuilt, what the reader takes from a file
// and the merge's format check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file_or_missing;

// Shifts the bytes out lowest first, so the result does not depend on the machine's byte order:
// 32036 (0x7D24) becomes 24 7D 00 00.
std::string wav_u32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The braces build a string of two characters, low byte first. Parentheses would mean a count and
// a fill character instead.
std::string wav_u16(std::uint16_t value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }

// Reads four little-endian bytes from the highest down. The cast to unsigned char matters: a byte
// such as 0xFF would otherwise be sign-extended and spoil the bits above it. The caller makes sure
// that offset + 4 is within the string; the tests use offset 4 for the RIFF size and 40 for the
// data size.
std::uint32_t wav_field(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// A 44-byte header in our layout with the given sizes and chunk id at offset 36.
std::string wav_header_bytes(std::uint32_t riff, std::uint32_t data, const char* id36 = "data",
                             const char* riff_id = "RIFF") {
  // The fixed fields describe 16 kHz mono 16-bit PCM and must agree with each other: 2 bytes per
  // frame and 16000 * 2 = 32000 bytes per second. Exactly four characters are taken from each id,
  // so shorter ids must not be passed.
  return std::string(riff_id, 4) + wav_u32(riff) + "WAVEfmt " + wav_u32(16) + wav_u16(1) + wav_u16(1) + wav_u32(16000) +
         wav_u32(32000) + wav_u16(2) + wav_u16(16) + std::string(id36, 4) + wav_u32(data);
}

// `count` samples of a ramp, little-endian, and the samples themselves.
std::vector<std::int16_t> wav_ramp(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  // Runs from -32768 upwards in steps of 37 and wraps, so sample 1771 is 32759 and sample 1772 is
  // -32740. Both signs occur and neighbours differ, which makes a lost, repeated or shifted sample
  // show up in a comparison.
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((i * 37) % 65536 - 32768);
  return samples;
}

std::string wav_sample_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  // The cast keeps the bit pattern of negative samples: -32768 becomes 0x8000, written as 00 80.
  for (std::int16_t s : samples) out += wav_u16(static_cast<std::uint16_t>(s));
  return out;
}

// Every sample the reader gives for the file, or the first error.
support::Result<std::vector<std::int16_t>> wav_read_all(const fs::path& path) {
  TRY_ASSIGN(TrackWavReader reader, open_track_wav_reader(path));
  std::vector<std::int16_t> samples;
  while (true) {
    TRY_ASSIGN(std::optional<std::int16_t> sample, read_track_sample(reader, "mic"));
    // An empty optional is the regular end of the data. A file that breaks off early comes back as
    // an error instead, so the two can't be confused.
    if (!sample) return samples;
    samples.push_back(*sample);
  }
}

// Each test gets a new temporary folder, so several can use names such as mic.wav without seeing
// each other's files.
class TrackWavTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp.ok()); }
  core::testing::TempFolder temp;
};

// Writes 20321 samples, then compares the whole file byte for byte with a header built here: 40642
// data bytes and a RIFF size of 40678.
TEST_F(TrackWavTest, AFinalizedWriterLeavesOurHeaderAndEverySample) {
  const fs::path path = temp.path() / "mic.wav";
  const auto samples = wav_ramp(16000 + 4321);  // beyond several buffers, not a multiple of one
  {
    auto writer = create_track_wav_writer(path, "mic");
    ASSERT_TRUE(writer) << writer.error();
    // Mixes the two ways of writing: 100 single samples come first, so the bulk write has to carry
    // on from the middle of a stream without a gap or a change of order.
    for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(writer->write_sample(samples[i]));
    ASSERT_TRUE(writer->write_samples(std::span(samples).subspan(100)));
    EXPECT_EQ(writer->data_bytes(), samples.size() * 2);
    ASSERT_TRUE(writer->finalize());
    EXPECT_FALSE(writer->write_sample(1)) << "a finalised writer takes no more samples";
  }
  const std::string bytes = read_file_or_missing(path);
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size leaves out the first 8 bytes of the file, so it is the data size plus 44 - 8 =
  // 36.
  EXPECT_EQ(bytes, wav_header_bytes(data + 36, data) + wav_sample_bytes(samples));

  EXPECT_EQ(wav_read_all(path), samples);
  auto reader = open_track_wav_reader(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->spec(), (WavSpec{1, 16000, 16, WavSampleFormat::Int}));
  EXPECT_TRUE(require_merge_wav_spec("mic", reader->spec()));
}

TEST_F(TrackWavTest, AWriterWithoutSamplesLeavesAnEmptyTrack) {
  const fs::path path = temp.path() / "system.wav";
  auto writer = create_track_wav_writer(path, "system");
  ASSERT_TRUE(writer) << writer.error();
  // The writer is still in scope when the file is read, so finalize itself must have brought the
  // header to disk, not the destructor.
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(read_file_or_missing(path), wav_header_bytes(36, 0));
  EXPECT_EQ(wav_read_all(path), std::vector<std::int16_t>());
}

// No finalize call here: leaving the block has to write out the buffered samples and both sizes.
// For 5007 samples that means 10014 data bytes, a file of 10058 and a RIFF size of 10050.
TEST_F(TrackWavTest, AWriterDroppedHalfWayLeavesAHeaderMatchingTheDisk) {
  const fs::path path = temp.path() / "meeting.merged.wav";
  const auto samples = wav_ramp(5000 + 7);
  {
    auto writer = create_track_wav_writer(path, "merged meeting");
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write_samples(samples));
    // Moving the writer hands over the duty to finalise: only the last owner writes the sizes.
    TrackWavWriter moved = std::move(*writer);
  }
  const std::string bytes = read_file_or_missing(path);
  ASSERT_EQ(bytes.size(), 44 + samples.size() * 2);
  EXPECT_EQ(wav_field(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(wav_field(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(wav_read_all(path), samples);
  // Nothing is left for a repair to do.
  const auto before = fs::last_write_time(path);
  // Success with an unchanged write time means that the repair found both sizes right and did not
  // write.
  EXPECT_TRUE(repair_wav_header(path));
  EXPECT_EQ(fs::last_write_time(path), before);
}

TEST_F(TrackWavTest, CreatingAWriterInAMissingFolderNamesTheLabel) {
  auto writer = create_track_wav_writer(temp.path() / "gone" / "mic.wav", "live transcript");
  ASSERT_FALSE(writer);
  // The expected text is taken from the system category rather than written out, so the test does
  // not depend on the platform's wording for ENOENT.
  EXPECT_EQ(writer.error(), "failed to create live transcript WAV: " + std::system_category().message(ENOENT));
}

// Each case plants something at the track's path, tries to create a writer there and checks three
// things: the refusal with its reason, an unchanged target, and the planted object still in place.
// The link to a missing file matters because a plain creating open would follow it and make the
// target. With the pipe, a blocking open for writing would wait for a reader and hang the test.
TEST_F(TrackWavTest, AWriterNeverWritesThroughALinkOrIntoANonRegularFile) {
  // What someone else may have left where a track is to be written.
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
    std::string reason;  // the end of the error after "failed to create mic WAV: {path}"
  };
  const std::vector<Case> cases = {
      {"a link to a file of the user's",
       [](const fs::path& at, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "the user's notes";
         fs::create_symlink(elsewhere, at);
       },
       " is a symbolic link, which is not followed"},
      {"a link to a file not there yet",
       [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); },
       " is a symbolic link, which is not followed"},
      {"a link to a folder",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         fs::create_symlink(elsewhere, at);
       },
       " is a symbolic link, which is not followed"},
      {"a named pipe nobody reads",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, " is not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted objects stay in the folder, so every case needs names of its own. The counter moves
    // on only after both names have used it.
    const fs::path at = temp.path() / ("mic-" + std::to_string(n) + ".wav");
    const fs::path elsewhere = temp.path() / ("elsewhere-" + std::to_string(n++));
    c.plant(at, elsewhere);
    // A folder is described by its entries, a file by its bytes.
    auto describe = [&] {
      if (!fs::is_directory(elsewhere)) return read_file_or_missing(elsewhere);
      std::string names = "folder:";
      for (const auto& entry : fs::directory_iterator(elsewhere)) names += " " + entry.path().filename().string();
      return names;
    };
    // Taken after planting, so it holds the user's text, the empty folder's listing or the reading
    // of a missing file. The same description afterwards shows that nothing was written, added or
    // created.
    const std::string before = describe();
    {
      auto writer = create_track_wav_writer(at, "mic");
      ASSERT_FALSE(writer) << "opened";
      EXPECT_EQ(writer.error(), "failed to create mic WAV: " + at.string() + c.reason);
    }
    EXPECT_EQ(describe(), before) << "the target is untouched";
    // symlink_status looks at the link itself. Following it would report a regular file in the
    // first case, even with the link still in place.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(at))) << "nothing replaced what was planted";
  }
}

TEST_F(TrackWavTest, AWriterReplacesAnOlderTrackAndLeavesItTheUsersAlone) {
  const fs::path path = temp.path() / "mic.wav";
  std::ofstream(path) << std::string(1000, 'x');
  // Opens the old file to everybody, so the check at the end can tell whether the writer narrows
  // the rights. A mode given when opening applies only to a file being created and would leave
  // these as they are.
  fs::permissions(path, fs::perms::all);
  auto writer = create_track_wav_writer(path, "mic");
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_samples(wav_ramp(3)));
  ASSERT_TRUE(writer->finalize());
  // 44 + 3 * 2 = 50 bytes, so nothing of the old 1000 is left behind the new data.
  EXPECT_EQ(read_file_or_missing(path).size(), kTrackWavHeaderBytes + 6);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Covers three outcomes: both sizes rebuilt from the file's length, success without touching a
// file that has another chunk at offset 36, and an error that leaves the bytes alone. With 33
// bytes of audio the file is 77 long, so the sizes become 69 and 33: the odd byte is counted, not
// cut off. The 43-byte case lies just below the smallest header, and the header-only case exactly
// on it.
TEST_F(TrackWavTest, RepairRebuildsOnlyOurHeaders) {
  const std::string second = std::string(32000, '\x01');
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // "" for success
    bool rewritten;     // the two sizes become length - 8 and length - 44
  };
  const Case cases[] = {
      {"header only, sizes 0", wav_header_bytes(0, 0), "", true},
      {"never finalised, one second", wav_header_bytes(0, 0) + second, "", true},
      {"only the data size wrong", wav_header_bytes(32036, 7) + second, "", true},
      {"only the RIFF size wrong", wav_header_bytes(9, 32000) + second, "", true},
      {"cut inside a sample: odd size kept", wav_header_bytes(0, 0) + std::string(33, '\x02'), "", true},
      {"another chunk at offset 36", wav_header_bytes(1, 2, "LIST") + second, "", false},
      {"43 bytes", wav_header_bytes(0, 0).substr(0, 43), "WAV is too small to contain a valid header", false},
      {"empty file", "", "WAV is too small to contain a valid header", false},
      {"big-endian RIFX", wav_header_bytes(0, 0, "data", "RIFX") + second, "WAV header is missing RIFF/WAVE markers",
       false},
      {"no WAVE form", "RIFF" + wav_u32(0) + "AVI " + wav_header_bytes(0, 0).substr(12),
       "WAV header is missing RIFF/WAVE markers", false},
  };
  for (const Case& c : cases) {
    const fs::path path = temp.write("repair.wav", c.bytes);
    auto repaired = repair_wav_header(path);
    if (c.error.empty()) {
      EXPECT_TRUE(repaired) << c.what << ": " << repaired.error();
    } else {
      EXPECT_EQ(repaired, std::unexpected(c.error)) << c.what;
    }
    const std::string after = read_file_or_missing(path);
    // Holds for failures and for the LIST case alike, where the sizes 1 and 2 are wrong and still
    // stay.
    if (!c.rewritten) {
      EXPECT_EQ(after, c.bytes) << c.what;
      continue;
    }
    ASSERT_EQ(after.size(), c.bytes.size()) << c.what;
    EXPECT_EQ(wav_field(after, 4), after.size() - 8) << c.what;
    EXPECT_EQ(wav_field(after, 40), after.size() - 44) << c.what;
    // Only the two size fields changed.
    std::string expected = c.bytes;
    // Both sizes were checked above, so they are copied over from the result. What is left to
    // compare is the rest of the header and the audio, which must be as they were.
    expected.replace(4, 4, after.substr(4, 4));
    expected.replace(40, 4, after.substr(40, 4));
    EXPECT_EQ(after, expected) << c.what;
  }
}

// The reader goes by the data size in the header, so a size of 0 hides 32000 bytes of audio that
// are on disk. A track cut short therefore has to be repaired before it is read.
TEST_F(TrackWavTest, AnUnfinalisedTrackReadsAsEmptyUntilRepaired) {
  const auto samples = wav_ramp(16000);
  const fs::path path = temp.write("mic.wav", wav_header_bytes(0, 0) + wav_sample_bytes(samples));
  EXPECT_EQ(wav_read_all(path), std::vector<std::int16_t>());
  ASSERT_TRUE(repair_wav_header(path));
  const std::string bytes = read_file_or_missing(path);
  EXPECT_EQ(wav_field(bytes, 4), 32036u);
  EXPECT_EQ(wav_field(bytes, 40), 32000u);
  auto read = wav_read_all(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 16000u) << "one second of audio";
  EXPECT_EQ(*read, samples);
}

TEST_F(TrackWavTest, ACorrectFileIsNotWritten) {
  const std::string bytes = wav_header_bytes(32036, 32000) + std::string(32000, '\x05');
  const fs::path path = temp.write("system.wav", bytes);
  // Two days back, so that any write would move the time clearly, even on a file system with
  // coarse time stamps.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(path, long_ago);
  ASSERT_TRUE(repair_wav_header(path));
  EXPECT_EQ(fs::last_write_time(path), long_ago);
  EXPECT_EQ(read_file_or_missing(path), bytes);
}

TEST_F(TrackWavTest, RepairOfAMissingFileGivesTheSystemText) {
  const fs::path path = temp.path() / "absent.wav";
  EXPECT_EQ(repair_wav_header(path),
            std::unexpected("failed to open WAV for header check: " + std::system_category().message(ENOENT)));
  EXPECT_FALSE(fs::exists(path)) << "the repair never creates a file";
}

TEST_F(TrackWavTest, ReaderErrorsNameTheLabelAndTheCause) {
  // The data chunk announces 100 bytes; the file holds 10.
  const fs::path truncated = temp.write("short.wav", wav_header_bytes(136, 100) + std::string(10, '\0'));
  auto reader = open_track_wav_reader(truncated);
  ASSERT_TRUE(reader) << reader.error();
  // Opening succeeds although the file is short, and the 10 bytes present still read as five
  // samples. The sixth read fails, because the header announces 90 bytes more.
  for (int i = 0; i < 5; ++i) {
    auto sample = read_track_sample(*reader, "system");
    ASSERT_TRUE(sample) << sample.error();
    ASSERT_EQ(*sample, std::optional<std::int16_t>(0));
  }
  EXPECT_EQ(read_track_sample(*reader, "system"),
            std::unexpected(std::string("failed to read system WAV sample: the file ends before its data chunk does")));

  // Opening takes no label, so these errors hold just the cause. Naming the track is left to the
  // caller.
  EXPECT_EQ(open_track_wav_reader(temp.path() / "absent.wav"), std::unexpected(std::system_category().message(ENOENT)));
  const fs::path rifx = temp.write("rifx.wav", wav_header_bytes(36, 0, "data", "RIFX"));
  EXPECT_EQ(open_track_wav_reader(rifx), std::unexpected(std::string("not a RIFF/WAVE file")));
  // The file ends after an empty LIST chunk, so the search for a data chunk runs out.
  const fs::path no_data = temp.write("list.wav", wav_header_bytes(4, 0, "LIST"));
  EXPECT_EQ(open_track_wav_reader(no_data), std::unexpected(std::string("no data chunk found")));
}

TEST_F(TrackWavTest, AFloatStereoFileFailsTheMergeCheckWithAllFourValues) {
  // 48 kHz stereo 32-bit float, with a LIST chunk before the data as other programs write it.
  const std::string fmt_body = wav_u16(3) + wav_u16(2) + wav_u32(48000) + wav_u32(48000 * 8) + wav_u16(8) + wav_u16(32);
  // The size says 5 and does not count the padding byte that RIFF puts after an odd chunk. A
  // reader that forgot it would look for the next chunk one byte too early and miss the data. The
  // RIFF size of 0 below shows that opening does not depend on that field.
  const std::string list = "LIST" + wav_u32(5) + "INFOx" + std::string(1, '\0');  // odd size, padded
  const std::string samples(16, '\0');
  const std::string bytes = "RIFF" + wav_u32(0) + "WAVE" + "fmt " + wav_u32(16) + fmt_body + list + "data" +
                            wav_u32(static_cast<std::uint32_t>(samples.size())) + samples;
  const fs::path path = temp.write("float.wav", bytes);
  auto reader = open_track_wav_reader(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->spec(), (WavSpec{2, 48000, 32, WavSampleFormat::Float}));
  // Samples are counted across both channels: 16 bytes / 4 = 4, which is two stereo frames.
  EXPECT_EQ(reader->sample_count(), 4u);
  EXPECT_EQ(require_merge_wav_spec("mic", reader->spec()),
            std::unexpected(std::string("mic WAV must be 16 kHz mono 16-bit PCM for merge, got channels=2 "
                                        "sample_rate=48000 bits_per_sample=32 format=Float")));
  // Such a file can be opened and described, but its samples are refused rather than converted.
  EXPECT_EQ(read_track_sample(*reader, "mic"),
            std::unexpected(std::string("failed to read mic WAV sample: the samples are not 16-bit integers")));
}

// Each case differs in one value from the accepted 1 channel, 16000 Hz, 16 bits and Int, so a
// condition dropped from the check fails here. The message lists all four values, whichever is
// wrong.
TEST(TrackWavSpec, EachOfTheFourConditionsFailsTheCheck) {
  struct Case {
    WavSpec spec;
    const char* values;
  };
  const Case cases[] = {
      {{2, 16000, 16, WavSampleFormat::Int}, "channels=2 sample_rate=16000 bits_per_sample=16 format=Int"},
      {{1, 44100, 16, WavSampleFormat::Int}, "channels=1 sample_rate=44100 bits_per_sample=16 format=Int"},
      {{1, 16000, 24, WavSampleFormat::Int}, "channels=1 sample_rate=16000 bits_per_sample=24 format=Int"},
      {{1, 16000, 16, WavSampleFormat::Float}, "channels=1 sample_rate=16000 bits_per_sample=16 format=Float"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        require_merge_wav_spec("conditioned ASR", c.spec),
        std::unexpected("conditioned ASR WAV must be 16 kHz mono 16-bit PCM for merge, got " + std::string(c.values)));
  }
}

TEST_F(TrackWavTest, FsyncOnlyLogsWhatGoesWrong) {
  // Has to be in place before the first fsync_file call, since the log is where this test sees a
  // failure.
  support::log::testing::ScopedRecordingLogger logs;
  const fs::path present = temp.write("mic.wav", wav_header_bytes(36, 0));
  fsync_file(present);
  // Success is silent, so the single event counted further down can come only from the absent
  // file.
  EXPECT_TRUE(logs.sink().events().empty());

  const fs::path absent = temp.path() / "absent.wav";
  fsync_file(absent);
  auto events = logs.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Warn);
  EXPECT_EQ(events[0].message, "[meeting_engine] fsync open failed");
  EXPECT_EQ(events[0].fields,
            (support::log::Fields{{"error", std::system_category().message(ENOENT)}, {"path", absent.string()}}));
  // The open that fails must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(absent));
}

}  // namespace
}  // namespace hesk::meeting
