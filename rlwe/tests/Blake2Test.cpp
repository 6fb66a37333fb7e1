#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "rlwe/Blake2b.h"
#include "rlwe/Blake2xb.h"
#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"
#include "rlwe/RandomGenerator.h"

using namespace kestrova::rlwe;

namespace {

std::string toHex(const std::vector<std::uint8_t>& v)
{
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<std::uint8_t> counting(std::size_t n)
{
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(i);
  return v;
}

std::string blake2b(const std::vector<std::uint8_t>& in,
                    const std::vector<std::uint8_t>& key = {},
                    std::size_t outLen = 64)
{
  std::vector<std::uint8_t> out(outLen);
  Blake2b::hash(out.data(), outLen, in.data(), in.size(), key.data(), key.size());
  return toHex(out);
}

std::string blake2xb(const std::vector<std::uint8_t>& in,
                     const std::vector<std::uint8_t>& key,
                     std::size_t outLen)
{
  std::vector<std::uint8_t> out(outLen);
  Blake2xb::hash(out.data(), outLen, in.data(), in.size(), key.data(), key.size());
  return toHex(out);
}

// The kernel levels, each with the output-node kernel it runs on this machine (a level the CPU lacks runs the
// next lower one); the level goes back to the default when the test ends, also when it fails.
class KernelLevels
{
public:
  static constexpr int kLevels[] = {0, 1, 2, 3};
  ~KernelLevels() { set_kernel_level(3); }
  static const char* set(int level)
  {
    set_kernel_level(level);
    if (detail::useAvx512())
      return "8 AVX-512 lanes, then 4 AVX2 lanes";
    return detail::useAvx2() ? "4 AVX2 lanes" : "portable";
  }
};

// BLAKE2Xb built by hand from the Blake2b class, one output node after the other (no vector lanes). Root: BLAKE2b
// of the key and the input with the XOF length in its parameter block. Output node i: BLAKE2b of the root hash
// with node offset i, leaf and inner length 64, fanout and depth 0, and the root's key length (the key is not
// absorbed again).
std::vector<std::uint8_t> blake2xbByNodes(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& key,
                                          std::uint32_t xofLength, std::size_t outLen)
{
  Blake2bParams root;
  root.keyLength = static_cast<std::uint8_t>(key.size());
  root.xofLength = xofLength;
  Blake2b r(root, key.data(), key.size());
  r.update(in.data(), in.size());
  std::vector<std::uint8_t> h0(64);
  r.final(h0.data(), h0.size());
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; out.size() < outLen; ++i) {
    Blake2bParams node = root;
    node.digestLength = static_cast<std::uint8_t>(
      xofLength == Blake2xb::UNKNOWN_LENGTH ? 64 : std::min<std::size_t>(64, outLen - out.size()));
    node.fanout = 0;
    node.depth = 0;
    node.leafLength = 64;
    node.nodeOffset = i;
    node.innerLength = 64;
    Blake2b n(node);
    n.update(h0.data(), h0.size());
    std::vector<std::uint8_t> block(node.digestLength);
    n.final(block.data(), block.size());
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(outLen);
  return out;
}

} // namespace

TEST(Blake2bTest, Rfc7693AndUnkeyedVectors)
{
  EXPECT_EQ(blake2b({'a', 'b', 'c'}),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(blake2b({}),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  // Shorter digests change the parameter block, not just the truncation.
  EXPECT_EQ(blake2b({'a', 'b', 'c'}, {}, 32),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

TEST(Blake2bTest, KeyedKnownAnswersAcrossBlockBoundaries)
{
  // Keyed vectors of the BLAKE2 reference test set: key 00..3f, input 00..(n-1).
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
          "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568"},
      {1, "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4"
          "187b0bc9fe30492b16b0d0bc4ef9b0f34c7003fac09a5ef1532e69430234cebd"},
      {127, "76d2d819c92bce55fa8e092ab1bf9b9eab237a25267986cacf2b8ee14d214d73"
            "0dc9a5aa2d7b596e86a1fd8fa0804c77402d2fcd45083688b218b1cdfa0dcbcb"},
      {128, "72065ee4dd91c2d8509fa1fc28a37c7fc9fa7d5b3f8ad3d0d7a25626b57b1b44"
            "788d4caf806290425f9890a3a2a35a905ab4b37acfd0da6e4517b2525c9651e4"},
      {129, "64475dfe7600d7171bea0b394e27c9b00d8e74dd1e416a79473682ad3dfdbb70"
            "6631558055cfc8a40e07bd015a4540dcdea15883cbbf31412df1de1cd4152b91"},
      {255, "142709d62e28fcccd0af97fad0f8465b971e82201dc51070faa0372aa43e9248"
            "4be1c1e73ba10906d5d1853db6a4106e0a7bf9800d373d6dee2d46d62ef2a461"},
  };
  const auto key = counting(64);
  for (const auto& [n, expected] : cases)
    EXPECT_EQ(blake2b(counting(n), key), expected) << "input length " << n;
}

TEST(Blake2bTest, IncrementalUpdatesEqualOneShot)
{
  std::vector<std::uint8_t> in(1000);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::uint8_t>(i % 251);
  const std::string expected =
      "c11e1c0340bd7e5a1b275f1230c962fad215ecb1391486e74e31b960a2f29963"
      "81a5fad092da06841d5f26e38f6ecfeaf441acbcd1c2de61aef121e7927175f5";
  EXPECT_EQ(blake2b(in), expected);
  for (std::size_t piece : {1u, 7u, 127u, 128u, 129u, 500u}) {
    Blake2b h;
    for (std::size_t off = 0; off < in.size(); off += piece)
      h.update(in.data() + off, std::min(piece, in.size() - off));
    std::vector<std::uint8_t> out(64);
    h.final(out.data(), out.size());
    EXPECT_EQ(toHex(out), expected) << "piece " << piece;
  }
}

TEST(Blake2bTest, RejectsBadLengthsAndReuse)
{
  std::uint8_t key[65] = {};
  EXPECT_THROW(Blake2b(0), std::invalid_argument);
  EXPECT_THROW(Blake2b(65), std::invalid_argument);
  EXPECT_THROW(Blake2b(64, key, 65), std::invalid_argument);
  Blake2b h;
  std::uint8_t out[64];
  EXPECT_THROW(h.final(out, 32), std::invalid_argument);
  h.final(out, 64);
  EXPECT_THROW(h.final(out, 64), std::logic_error);
  EXPECT_THROW(h.update(out, 1), std::logic_error);
}

TEST(Blake2xbTest, PublishedVectors)
{
  // Unkeyed BLAKE2Xb entries of the BLAKE2 reference test set: the input is
  // always the 256 bytes 00..ff and the output length runs from 1 to 256.
  const auto in = counting(256);
  const std::vector<std::string> expected = {
      "f0",
      "b5aa",
      "bc38f1",
      "57624fb2",
      "d0a446adfd1fe0cc61e42e70772584c2",
      "571be91037c15145e2ab4894a7bb8d8a3cab75e6e64ef296e760c15cf8f3f3ac"
      "fa5c894ee56cb6ac2db9b32c39a1cc39f96c50dd333f1059230482f3ed2d9246",
      "c6f0b1b66f22726cef3e4fca2325d2bb4e922b39f9df5ef548d321419c07391f"
      "c311904407f98db7d7462db1e8576138baeac2a76400b2a2f72b4497c19e239430",
      "65caea398636380c6955c7549491c91157776fa1a6514355837e51fc6bbc35b7"
      "bb8b44fe019c1be93ce474e810305e36e5cd445b417001cb2b8bba78af6fdc1c"
      "12b83e326a5d323752930c5fe879629d5f5772f872b3db4ddb1cbf43ef3115e3"
      "44327b3dcba6a7d8c82511c74a70b12b405481e66dbd1b8a7a9cdab1d52bdcde"
      "972aba064915ceee02e7901e757d1470fabc32f9ab873508c6e243b956cac2d6"
      "3aeb32b179f2cfab3cb4c2345dfb6a18c05b97f9e659c0020de22f85b5ceef47"
      "0a5ad6e8597c8570a85be25d48d60151577f9a4fbe2c09862dd57ff734e156f6"
      "6fd7107ccfe0e46193d2272ce6d6c0dfc0a81cef52cbd61d2964aea53922bb",
      "59f8eea01a07a2670f2fe464bd755d8cde620cb4bac6006556a8663d2d9625c62fe63b6b68adba279ab287c04d3de6c4c17e6428dff30e9b2524fea1e869e42485c03a9f48af40d12d5cba0d13abac272ee36efeb8bd098ce0e1da8233ef6e6b3e96c9e05a7fedb79ae44e698640e6b8f26c43674e2c32ef17b4d7b005554ec4fd8aa1dac0f975fc888bec5bd7a06fbf29ae09f2d37c5eb7d0f67c9c77d5caf7afe681ae336fb3fccd97ecdec0348cdea4787a4e9de4df4bbfb209eeb642ce8f92730d598a71c94259e648d0a4dd89079a06c4b463ba1d175476337d553b0401d2b6f0c32639e3edcdd8c225c61e0afa5cd103b5d26a56afe3ac9462df794dc0",
  };
  KernelLevels levels;
  for (int level : KernelLevels::kLevels) {
    const char* kernel = KernelLevels::set(level);
    for (const auto& hex : expected)
      EXPECT_EQ(blake2xb(in, {}, hex.size() / 2), hex) << "output length " << hex.size() / 2 << ", " << kernel;
  }
}

TEST(Blake2xbTest, PublishedKeyedVectors)
{
  // Keyed BLAKE2Xb entries of the BLAKE2 reference test set: input 00..ff,
  // key 00..3f, output length 1 to 256.
  const auto in = counting(256);
  const auto key = counting(64);
  const std::vector<std::string> expected = {
      "4c",
      "f765",
      "fcb867",
      "51c6ffd0",
      "d557ab06236f3ddadc2b33ab7a",
      "59e0a84c92424cafcbbe55acf314d17519e5d5046a5acc6f172afb8451d34f18c9cb63993fe4804d3c1e1cb7f03f09b376b6850020c0da43c1912c5a1dd99340a2ed516756e164d82cfe16b947643899473ae192c32f958aa677abd24beeecaefa59d8f877dcd731ce7fc50b5c3ea2115d26b224c1517d335414717bcc5201dc5fb9f7568640926ddeb77e5eb2048d623651e354091e68bacd13b178fc32b304f19d522395d0586cfb94f885ae6ac1c05219178d0d79539b81f1448ccae95527746c583c83dfc9400161d31607fba2d168a21d28367c5cbeef5a0369a6dfe56203a6e2cfd3def44ed4d96ab2a1b2e072bcd4ee6c72a678e078ed36d4455f87",
      "dbff4a91961d07c8cbdfa91a99d7d2d3b880fcfc21bded8bf496bfb7e21af270a6a17b04cc903974d03c28d344acbfd46ff4bfa6222dab266641a5fdd89eb6b01be39260a48343355c7052d16b48e47afe352b92e350637f17e2f1cbec0886c312a25fdcadff87a5ad430ccb9a553e6446889fee472bfddcbd87133bccd50b55e8d172a82a22da5bed68c922dfe7ffd7a3567191a8dd2f3e1c9b08e697a625d779fc62559b89139e8137cf7c7bf5f4e445b6312072c1e13f3ed05bcb0e0b547683c94328e11b3e2155c8dcfe48bb231a9687a2540f9da9364cc4d41b6989e43f4e3a850ea9b359a01bdcee2ffd70b3ef17d44626aa43d05a570de333301d4ffc",
  };
  KernelLevels levels;
  for (int level : KernelLevels::kLevels) {
    const char* kernel = KernelLevels::set(level);
    for (const auto& hex : expected)
      EXPECT_EQ(blake2xb(in, key, hex.size() / 2), hex) << "output length " << hex.size() / 2 << ", " << kernel;
  }
}

TEST(Blake2xbTest, OutputNodesByHand)
{
  // A keyed output of a full node and a 6-byte one (the root's key length in the nodes' parameter block).
  const auto in = counting(100);
  const auto key = counting(64);
  EXPECT_EQ(blake2xb(in, key, 70), toHex(blake2xbByNodes(in, key, 70, 70)));
}

TEST(Blake2xbTest, VectorLanesGiveTheNodesByHandAtEveryKernelLevel)
{
  // Every count of output nodes up to 17 and 65 (fewer nodes than lanes, runs of 8-lane, 4-lane and single
  // nodes), each with a full, a 1-byte and a 63-byte last node; keyed and unkeyed; known and unknown length
  // (where every node has 64 bytes and the output keeps a prefix of the last one); written one byte past an
  // aligned address. The same bytes as the nodes built one by one, at every kernel level.
  std::vector<std::size_t> lengths = {4095, 4096, 4097, 4160, 4161};
  for (std::size_t nodes = 1; nodes <= 17; ++nodes)
    for (std::size_t len : {64 * nodes - 63, 64 * nodes - 1, 64 * nodes})
      lengths.push_back(len);
  const auto in = counting(300);
  KernelLevels levels;
  for (const auto& key : {std::vector<std::uint8_t>{}, counting(64), counting(17)}) {
    for (std::size_t len : lengths) {
      const auto known = blake2xbByNodes(in, key, static_cast<std::uint32_t>(len), len);
      const auto unknown = blake2xbByNodes(in, key, Blake2xb::UNKNOWN_LENGTH, len);
      for (int level : KernelLevels::kLevels) {
        SCOPED_TRACE("kernel level " + std::to_string(level) + " (" + KernelLevels::set(level) + "), key of " +
                     std::to_string(key.size()) + " bytes, output of " + std::to_string(len) + " bytes");
        std::vector<std::uint8_t> buf(len + 1);
        Blake2xb::hash(buf.data() + 1, len, in.data(), in.size(), key.data(), key.size());
        ASSERT_TRUE(std::equal(known.begin(), known.end(), buf.begin() + 1));
        Blake2xb x(Blake2xb::UNKNOWN_LENGTH, key.data(), key.size());
        x.update(in.data(), in.size());
        x.final(buf.data() + 1, len);
        ASSERT_TRUE(std::equal(unknown.begin(), unknown.end(), buf.begin() + 1));
      }
    }
  }
}

TEST(Blake2xbTest, LongOutputsKeepTheirBytes)
{
  // BLAKE2b-256 digests of unkeyed outputs longer than the published vectors' (input: 37 bytes 7 i mod 256),
  // as earlier versions computed them, node by node; at every kernel level.
  std::vector<std::uint8_t> in(37);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::uint8_t>(7 * i);
  const std::pair<std::size_t, const char*> cases[] = {
    {511, "7d3d096d58bf75b0d4710e104aa32b96fd0199708e9a115695b1d1885b5e1411"},
    {512, "737a158a59521435b75b4171244c4096d0616095b0f053d7e88394b739b423bc"},
    {513, "7b4f4ca1b15e2821dcd4c44caa31d0de635a6429b944f1f01aa01a1c6d8f3640"},
    {700, "571e5f67ee77fc519d7052111fa6b40c7688e0e901d8aeab20197d232b91b06f"},
    {1089, "4293d7e59ee706b4be146bb98c72b528b563295c4c37964c69137928250b53ee"},
    {4096, "03c122949f45a4e4592a5b6a505999893f99551cf6206b9219dd30a8ae12357b"},
    {4097, "39ec8e1233bc5a8939ee02c2da8276af530c89ac51b0da58a07e26fa8361a197"},
  };
  KernelLevels levels;
  for (int level : KernelLevels::kLevels) {
    const char* kernel = KernelLevels::set(level);
    for (const auto& [len, digest] : cases) {
      std::vector<std::uint8_t> out(len);
      Blake2xb::hash(out.data(), out.size(), in.data(), in.size());
      EXPECT_EQ(blake2b(out, {}, 32), digest) << "output length " << len << ", " << kernel;
    }
  }
}

TEST(Blake2xbTest, VectorKernelsAtTheLastNodeOffsets)
{
  // The vector kernels put node offsets first, first + 1, ... into their lanes: up to the last offset,
  // 2^32 - 1, where a carry would reach the XOF length beside it. Against single output blocks.
  const auto in = counting(50);
  const auto key = counting(32);
  Blake2xb x(Blake2xb::UNKNOWN_LENGTH, key.data(), key.size());
  x.update(in.data(), in.size());
  Blake2bParams root;
  root.keyLength = static_cast<std::uint8_t>(key.size());
  root.xofLength = Blake2xb::UNKNOWN_LENGTH;
  Blake2b r(root, key.data(), key.size());
  r.update(in.data(), in.size());
  std::uint8_t h0[64];
  r.final(h0, sizeof(h0));
  Blake2bParams node = root;
  node.fanout = 0;
  node.depth = 0;
  node.leafLength = 64;
  node.innerLength = 64;
  const auto h = node.chainingWords();
  using Kernel = void (*)(const std::uint64_t*, const std::uint8_t*, std::uint32_t, std::uint64_t, std::uint8_t*);
  const struct
  {
    const char* name;
    bool available;
    Kernel kernel;
    std::uint32_t lanes;
  } kernels[] = {{"AVX2", detail::cpuHasAvx2Fma(), detail::blake2xbNodesAvx2, 4},
                 {"AVX-512", detail::cpuHasAvx512(), detail::blake2xbNodesAvx512, 8}};
  int ran = 0;
  for (const auto& k : kernels) {
    if (!k.available)
      continue;
    ++ran;
    for (std::uint32_t groups : {1u, 3u}) {
      for (std::uint32_t first : {5u, 0xFFFFFFFFu - groups * k.lanes + 1}) {
        std::vector<std::uint8_t> got(64 * groups * k.lanes + 1), expected(64 * groups * k.lanes);
        k.kernel(h.data(), h0, first, groups, got.data() + 1);
        for (std::uint32_t i = 0; i < groups * k.lanes; ++i)
          x.outputBlock(first + i, expected.data() + 64 * i);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 1))
          << k.name << ", nodes from " << first << ", " << groups << " groups";
      }
    }
  }
  if (ran == 0)
    GTEST_SKIP() << "no AVX2";
}

TEST(Blake2xbTest, BlocksAndErrors)
{
  const auto in = counting(256);
  const auto key = counting(64);
  // Output blocks taken one at a time equal the one-shot output.
  Blake2xb x(255, key.data(), key.size());
  x.update(in.data(), in.size());
  std::vector<std::uint8_t> out(255);
  std::size_t done = 0;
  for (std::uint32_t i = 3; i < 4; --i) // blocks in reverse order: 3,2,1,0
    done += x.outputBlock(i, out.data() + 64 * i);
  EXPECT_EQ(done, 255u);
  EXPECT_EQ(toHex(out), blake2xb(in, key, 255));
  EXPECT_THROW(x.outputBlock(4, out.data()), std::out_of_range);
  EXPECT_THROW(x.update(in.data(), 1), std::logic_error);
  EXPECT_THROW(Blake2xb(0), std::invalid_argument);
  std::uint8_t longKey[65] = {};
  EXPECT_THROW(Blake2xb(64, longKey, 65), std::invalid_argument);
}

TEST(Blake2xbTest, UnknownLengthStreamsArePrefixConsistent)
{
  // With the XOF length unknown, every output is a prefix of a longer one,
  // and it differs from the known-length output of the same size.
  const auto in = counting(10);
  std::vector<std::uint8_t> longOut(200), shortOut(70);
  {
    Blake2xb x(Blake2xb::UNKNOWN_LENGTH);
    x.update(in.data(), in.size());
    x.final(longOut.data(), longOut.size());
  }
  {
    Blake2xb x(Blake2xb::UNKNOWN_LENGTH);
    x.update(in.data(), in.size());
    x.final(shortOut.data(), shortOut.size());
  }
  EXPECT_TRUE(std::equal(shortOut.begin(), shortOut.end(), longOut.begin()));
  EXPECT_NE(toHex(shortOut), blake2xb(in, {}, 70));
  std::uint8_t b;
  EXPECT_THROW(Blake2xb::hash(&b, 0, in.data(), in.size()), std::invalid_argument);
}

TEST(RandomGeneratorTest, EqualSeedsGiveEqualStreams)
{
  prng_seed_type seed{1, 2, 3, 4, 5, 6, 7, 8};
  Blake2xbPRNG a(seed), b(seed);
  std::vector<std::uint8_t> sa(10000), sb(10000);
  a.generate(sa.size(), sa.data());
  // The stream does not depend on how it is read.
  std::size_t off = 0;
  for (std::size_t piece : {1u, 7u, 4095u, 8u, 4096u, 1793u}) {
    b.generate(piece, sb.data() + off);
    off += piece;
  }
  ASSERT_EQ(off, sb.size());
  EXPECT_EQ(sa, sb);

  prng_seed_type other = seed;
  other[7] ^= 1;
  Blake2xbPRNG c(other);
  std::vector<std::uint8_t> sc(sa.size());
  c.generate(sc.size(), sc.data());
  EXPECT_NE(sa, sc);
}

TEST(RandomGeneratorTest, StreamFollowsDocumentedExpansion)
{
  prng_seed_type seed{};
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = 0x0706050403020100ULL + 0x0808080808080808ULL * i; // key bytes 00..3f
  Blake2xbPRNG g(seed);
  std::vector<std::uint8_t> stream(8192);
  g.generate(stream.size(), stream.data());
  const auto key = counting(64);
  for (std::uint64_t c = 0; c < 2; ++c) {
    std::vector<std::uint8_t> in(8, 0);
    in[0] = static_cast<std::uint8_t>(c);
    std::vector<std::uint8_t> expected(4096);
    Blake2xb::hash(expected.data(), expected.size(), in.data(), in.size(), key.data(), key.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.begin() + 4096 * c)) << c;
  }
  // nextU64 reads the following bytes little-endian.
  Blake2xbPRNG h(seed);
  std::uint64_t w = h.nextU64();
  std::uint64_t fromBytes = 0;
  for (int i = 7; i >= 0; --i)
    fromBytes = (fromBytes << 8) | stream[i];
  EXPECT_EQ(w, fromBytes);
  EXPECT_EQ(h.seed(), seed);
}

TEST(RandomGeneratorTest, StreamsOfFixedSeedsKeepTheirBytes)
{
  // The bytes that earlier versions drew for these seeds (keys, encryptions and saved seeds depend on them),
  // at every kernel level: the first 16 bytes, 16 bytes across the first buffer boundary, and a BLAKE2b-256
  // digest of the first 12388 bytes (three buffers and a part).
  const struct
  {
    prng_seed_type seed;
    const char* first;
    const char* boundary;
    const char* digest;
  } cases[] = {
    {{1, 2, 3, 4, 5, 6, 7, 8}, "d1ffb2f51ce2508387e7dbfcd5f34f83", "6291c491e5d6df90d0630acf529fba09",
     "94fa11279ffe108415ae6db4fa549eb03aab7e3720d2d869f9b0eb7b0ceb7476"},
    {{}, "975f2a9a1ccc728461375dae2de94dfb", "c28ff491254f25977a1a3345a0d517ae",
     "dee931bbe52d8822e1d1bc3f70de4556d19feb1d14477ebb57372c9e45fa5221"},
    {{0xffffffffffffffffULL, 0x0123456789abcdefULL, 3, 0, 0, 0, 0, 0x8000000000000000ULL},
     "b2a76535ae1b97e8bf8eb762ce8f3f2d", "01e95c4b4790a525c04027f9dd6105b9",
     "61b436b0684b551aa7ec69616c76dbbdb132b2cf1695f455512924cf4782204d"},
  };
  KernelLevels levels;
  for (int level : KernelLevels::kLevels) {
    SCOPED_TRACE("kernel level " + std::to_string(level) + " (" + KernelLevels::set(level) + ")");
    for (const auto& c : cases) {
      Blake2xbPRNG g(c.seed);
      std::vector<std::uint8_t> stream(3 * 4096 + 100);
      g.generate(stream.size(), stream.data());
      EXPECT_EQ(toHex({stream.begin(), stream.begin() + 16}), c.first);
      EXPECT_EQ(toHex({stream.begin() + 4088, stream.begin() + 4104}), c.boundary);
      EXPECT_EQ(blake2b(stream, {}, 32), c.digest);
    }
  }
}

TEST(RandomGeneratorTest, SystemRandomness)
{
  std::set<prng_seed_type> seeds;
  for (int i = 0; i < 4; ++i)
    seeds.insert(randomSeed());
  EXPECT_EQ(seeds.size(), 4u);
  std::vector<std::uint8_t> bytes(1 << 16, 0);
  randomBytes(bytes.data(), bytes.size());
  std::set<std::uint8_t> distinct(bytes.begin(), bytes.end());
  EXPECT_EQ(distinct.size(), 256u);
  randomBytes(nullptr, 0);
}
