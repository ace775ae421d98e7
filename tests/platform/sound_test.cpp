// Sound from memory: the wave parser on whatever bytes it is given, the length
// sndPlaySound believes, and what reaches stderr on a machine without a device.
#include "sound/sound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/drivers.h"
#include "kernel/handles.h"
#include "kernel/runtime.h"
#include "platform/resources.h"
#include "platform/windows.h"
#include "support/capture.h"
#include "testing/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as RIFF stores its numbers: 8000 is 0x1F40 and goes out as 40 1F 00 00.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
// Takes exactly four characters, so a shorter name must be padded with spaces, as "fmt " is.
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
}

// The field len is both what the header declares and, up to 16, how many body bytes are kept. With
// 14 the bits field is cut off and the next chunk follows directly, so the image stays well formed
// apart from the short fmt.
Bytes fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t len = 16) {
  Bytes b;
  tag(b, "fmt ");
  put32(b, len);
  put16(b, format), put16(b, channels), put32(b, rate);
  put32(b, rate * channels * (bits / 8)), put16(b, uint16_t(channels * (bits / 8))), put16(b, bits);
  b.resize(8 + std::min<uint32_t>(len, 16), 0);
  return b;
}
// Here len is what the header claims and real is how many bytes follow it; the two differ on
// purpose in the cases that overstate a length. No pad byte is added: an odd len needs real one
// larger, as in 3 and 4.
Bytes chunk(const char* t, uint32_t len, size_t real) {
  Bytes b;
  tag(b, t);
  put32(b, len);
  b.resize(8 + real, 0x80);
  return b;
}
// A RIFF image of the given chunks; riff_len, when given, replaces the true length.
Bytes riff(std::initializer_list<Bytes> chunks, int64_t riff_len = -1) {
  Bytes body;
  tag(body, "WAVE");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  tag(b, "RIFF");
  // The length counts "WAVE" and the chunks but not the eight bytes before them. Because riff_len
  // is 64 bits wide, 0xFFFFFFFF can be asked for without being mistaken for the -1 that means the
  // true length.
  put32(b, riff_len < 0 ? uint32_t(body.size()) : uint32_t(riff_len));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// 52 bytes: 12 of header, 24 of fmt, 8 of data header and 8 samples. Its RIFF length is therefore
// 44.
const Bytes kGood = riff({fmt(1, 1, 8000, 8), chunk("data", 8, 8)});

struct ParseCase {
  const char* name;
  Bytes image;
  bool ok;
  // These stay zero in the refused cases, where they are not compared.
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0, samples = 0;  // bytes of sample data found
};

TEST(ParseWave, ReadsOnlyTheImageAndRefusesWhatItCannotPlay) {
  // The chunk declares 3 bytes but occupies 4. A parser that stepped by 3 would look for the fmt
  // tag one byte early and miss it.
  Bytes odd = riff({chunk("LIST", 3, 4), fmt(1, 1, 8000, 8), chunk("data", 4, 4)});  // with its pad byte
  const ParseCase cases[] = {
      {"8-bit mono", kGood, true, 1, 8, 8000, 8},
      {"16-bit stereo", riff({fmt(1, 2, 44100, 16), chunk("data", 16, 16)}), true, 2, 16, 44100, 16},
      {"data before fmt", riff({chunk("data", 8, 8), fmt(1, 1, 8000, 8)}), true, 1, 8, 8000, 8},
      {"an odd chunk is padded to even", odd, true, 1, 8, 8000, 4},
      {"a chunk longer than the image is cut to it", riff({fmt(1, 1, 8000, 8), chunk("data", 0x7FFFFFF0, 6)}),
       true, 1, 8, 8000, 6},
      {"a chunk length of 0xFFFFFFFF", riff({fmt(1, 1, 8000, 8), chunk("data", 0xFFFFFFFF, 5)}), true, 1, 8,
       8000, 5},
      {"an unknown chunk of 0xFFFFFFFF hides the rest",
       riff({chunk("junk", 0xFFFFFFFF, 2), fmt(1, 1, 8000, 8), chunk("data", 8, 8)}), false},
      {"RIFF's own length is not trusted", riff({fmt(1, 1, 8000, 8), chunk("data", 8, 8)}, 0xFFFFFFF0), true,
       1, 8, 8000, 8},
      {"no data chunk", riff({fmt(1, 1, 8000, 8)}), false},
      {"no fmt chunk", riff({chunk("data", 8, 8)}), false},
      {"fmt shorter than 16 bytes", riff({fmt(1, 1, 8000, 8, 14), chunk("data", 8, 8)}), false},
      {"not PCM", riff({fmt(3, 1, 8000, 32), chunk("data", 8, 8)}), false},
      {"24 bits", riff({fmt(1, 1, 8000, 24), chunk("data", 9, 9)}), false},
      {"no channels", riff({fmt(1, 0, 8000, 8), chunk("data", 8, 8)}), false},
      {"rate 0", riff({fmt(1, 1, 0, 8), chunk("data", 8, 8)}), false},
      {"not RIFF",
       [] {
         Bytes b = kGood;
         b[0] = 'X';
         return b;
       }(),
       false},
      {"not WAVE",
       [] {
         Bytes b = kGood;
         // Byte 8 is the first after the RIFF tag and its length, the W of "WAVE".
         b[8] = 'X';
         return b;
       }(),
       false},
      {"11 bytes", Bytes(kGood.begin(), kGood.begin() + 11), false},
      {"the header alone", Bytes(kGood.begin(), kGood.begin() + 12), false},
      {"cut inside a chunk header", Bytes(kGood.begin(), kGood.begin() + 15), false},
      {"empty", Bytes{}, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as long as the image, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(c.image.size(), 1)]);
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!c.image.empty()) std::memcpy(exact.get(), c.image.data(), c.image.size());
    qvo::sound::Wave w;
    ASSERT_EQ(qvo::sound::parse_wave(exact.get(), uint32_t(c.image.size()), &w), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.bits, c.bits);
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.size, c.samples);
    // The wave points into the image rather than at a copy, and its whole range has to lie inside.
    // For the data chunk cut to 6 bytes, the image has 50 bytes, the samples start at 44 and the
    // end falls exactly on 50.
    EXPECT_GE(w.data, exact.get());
    EXPECT_LE(w.data + w.size, exact.get() + c.image.size());
  }
}

// sndPlaySound takes the length from the image's RIFF header; from a resource it
// never plays more than the resource holds.
const qvo::res::Entry* entries() {
  // The images are static because the registered table keeps pointers to their bytes, which must
  // outlive this call.
  static Bytes claims_more = riff({fmt(1, 1, 8000, 8), chunk("data", 8, 8)}, 0x7FFFFF00);
  // Adding the 8 header bytes to this length in 32 bits gives 7, which would look like an image
  // too short to hold a wave.
  static Bytes claims_all = riff({fmt(1, 1, 8000, 8), chunk("data", 8, 8)}, 0xFFFFFFFF);
  // 62 bytes in all, of which the RIFF header accounts for 52.
  static Bytes claims_less = [] {
    Bytes b = riff({fmt(1, 1, 8000, 8), chunk("data", 8, 8)});
    b.resize(b.size() + 10, 0);  // trailing bytes the wave does not include
    return b;
  }();
  // Ends two letters into "WAVE", so the RIFF length can be read but the header is incomplete.
  static Bytes short_one(kGood.begin(), kGood.begin() + 10);
  static Bytes garbage(300, 0xEE);
  static const qvo::res::Entry e[] = {
      {10, 901, nullptr, kGood.data(), uint32_t(kGood.size())},
      {10, 902, nullptr, claims_more.data(), uint32_t(claims_more.size())},
      {10, 903, nullptr, claims_all.data(), uint32_t(claims_all.size())},
      {10, 904, nullptr, claims_less.data(), uint32_t(claims_less.size())},
      {10, 905, nullptr, short_one.data(), uint32_t(short_one.size())},
      {10, 906, nullptr, garbage.data(), uint32_t(garbage.size())},
      {10, 907, nullptr, nullptr, 0},
  };
  // Static, so the table is registered once, on the first call, and stays registered afterwards.
  static const qvo::res::Registrar registrar(e, std::size(e));
  return e;
}

TEST(SndPlaySound, AResourcesWaveIsCutToTheResource) {
  // This call registers the resources, so it has to come before the first FindResource. The table
  // is in id order: e[1] is 902.
  const qvo::res::Entry* e = entries();
  struct {
    uint16_t id;
    bool played;
    uint32_t size;  // what the device was given
  } cases[] = {
      {901, true, uint32_t(kGood.size())},
      {902, true, e[1].size},  // RIFF says 2 GB
      {903, true, e[2].size},  // 8 + 0xFFFFFFFF wraps in 32 bits
      {904, true, e[3].size - 10},
      {905, false, 0},
      {906, false, 0},
      {907, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    qvo::Runtime::Scope layer;
    qvo::headless::use({});
    qvo::headless::install();
    HRSRC r = FindResource(1, MAKEINTRESOURCE(c.id), MAKEINTRESOURCE(10));
    ASSERT_NE(r, 0);
    HGLOBAL h = LoadResource(1, r);
    void* p = LockResource(h);
    // Holds for the empty resource 907 too, so its refusal has to come from sndPlaySound and not
    // from a failed lock.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sndPlaySound(p, SND_ASYNC | SND_MEMORY | SND_NOSTOP) != FALSE, c.played);
    if (c.played) {
      // The list must hold this one sound and nothing from an earlier case, which is why each pass
      // sets up its own layer and headless driver.
      EXPECT_EQ(qvo::headless::sounds_played(), std::vector<uint32_t>{c.size});
    } else {
      EXPECT_TRUE(qvo::headless::sounds_played().empty());
    }
    // A null sound stops the one playing. SND_ASYNC returns while the wave may still be in use, so
    // this comes before the resource is unlocked and freed.
    sndPlaySound(nullptr, 0);
    GlobalUnlock(h);
    FreeResource(h);
  }
}

// Through the machine's own device, however the machine is equipped: with no
// device there is at most one line, ours, and none of the sound library's own.
TEST(SoundDevice, SaysAtMostOneLineOfItsOwnWhenThereIsNoDevice) {
  std::string said = qvotest::stderr_of([] {
    for (int i = 0; i < 3; ++i) {
      // A refusal ends the loop, since there is then nothing to wait for.
      if (!qvo::sound::machine_device().play(kGood.data(), uint32_t(kGood.size()))) break;
      // A steady clock, so that a change of the system time cannot shorten or stretch the limit.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (qvo::sound::machine_device().playing() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_FALSE(qvo::sound::machine_device().playing()) << "a 1 ms sound still playing after 10 s";
    }
    // Reached after a refusal as well, so stopping with nothing playing must not add a line
    // either.
    qvo::sound::machine_device().stop();
  });
  EXPECT_EQ(said.find("ALSA"), std::string::npos) << said;
  EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // Silence is a pass: a machine with a working device has nothing to report.
  if (!said.empty()) {
    EXPECT_NE(said.find("cannot play sound"), std::string::npos) << said;
  }
}

}  // namespace
