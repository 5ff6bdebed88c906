// crc32 and sha256 against published values.
#include <gtest/gtest.h>

#include <string>

#include "utils.h"

namespace {

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string sha256_hex(const std::string &s) {
  uint8_t hash[32];
  sha256(bytes(s), static_cast<int32_t>(s.size()), hash);
  std::string hex;
  char digit[3];
  for (uint8_t b : hash) {
    snprintf(digit, sizeof(digit), "%02x", b);
    hex += digit;
  }
  return hex;
}

TEST(Crc32, MatchesTheComplementOfTheIeeeCrc) {
  struct vector_t {
    std::string data;
    uint32_t crc;
  };
  std::string all_bytes;
  for (int i = 0; i < 256; i++) all_bytes += static_cast<char>(i);
  const vector_t vectors[] = {
      {"123456789", 0x340BC6D9},
      {std::string(1, '\0'), 0x2DFD1072},
      {"The quick brown fox jumps over the lazy dog", 0xBEB05CC6},
      {"\xff\xff\xff\xff", 0x00000000},
      {all_bytes, 0xD6FA738C},  // every table entry is used once
  };
  for (const vector_t &v : vectors) {
    EXPECT_EQ(crc32(bytes(v.data), static_cast<int32_t>(v.data.size())), v.crc) << "input of " << v.data.size() << " bytes";
  }
}

TEST(Crc32, NoBytesLeaveTheInitialRegisterWithoutReadingTheData) {
  EXPECT_EQ(crc32(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(crc32(nullptr, -5), 0xFFFFFFFFu);
}

TEST(Sha256, MatchesPublishedDigests) {
  struct vector_t {
    std::string data;
    const char *digest;
  };
  const vector_t vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits behind the padding, a second final block follows.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Around the block boundary: 55 bytes still take one final block, 56 and 63 take two,
      // 64 is a whole block and a padding block, 65 one whole block and one byte.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const vector_t &v : vectors) EXPECT_EQ(sha256_hex(v.data), v.digest) << "input of " << v.data.size() << " bytes";
}

}  // namespace
