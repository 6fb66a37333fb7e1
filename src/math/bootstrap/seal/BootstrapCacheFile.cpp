/*
 * Stores precomputed bootstrapping data in files that identify the parameters they were made for.
 * write puts a provisional header, streams the body through a hashing buffer, and then overwrites
 * the header with the final count, length and checksum. read goes the other way: header,
 * parameters, size, checksum, and only then the caller's body parser. The file name is merely a
 * lookup aid; the header decides whether a file fits.
 */
#include "math/bootstrap/seal/BootstrapCacheFile.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>


#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Blake2bDigest.h"
#include "hebase/utils/SaveableHeader.h"

namespace kestrova {

namespace {

const char MAGIC[4] = {'K', 'B', 'S', 'C'};

// Fields are written one at a time, so padding in this struct never reaches the file. writeHeader
// and parseHeader must agree on order and widths, and HEADER_BYTES on their sum.
struct Header
{
  int32_t version = BootstrapCacheFile::FORMAT_VERSION;
  int32_t kind = 0;
  BootstrapCacheFile::ParamsId paramsId{};
  int32_t numSlots = 0;
  int32_t chainIndex = 0;
  double factor = 0;
  int32_t recordCount = 0;
  uint64_t bodyLength = 0;
  Blake2bDigest::Digest checksum{};
};

void writeHeader(std::ostream& out, const Header& h)
{
  out.write(MAGIC, sizeof(MAGIC));
  BinIoUtils::writeInt32(out, h.version);
  BinIoUtils::writeInt32(out, h.kind);
  out.write(reinterpret_cast<const char*>(h.paramsId.data()), h.paramsId.size());
  BinIoUtils::writeInt32(out, h.numSlots);
  BinIoUtils::writeInt32(out, h.chainIndex);
  BinIoUtils::writeDouble(out, h.factor);
  BinIoUtils::writeInt32(out, h.recordCount);
  BinIoUtils::writeUint64(out, h.bodyLength);
  out.write(reinterpret_cast<const char*>(h.checksum.data()), h.checksum.size());
}

// Parses the header bytes; false when the magic tag or the version differ.
bool parseHeader(const std::string& bytes, Header& h)
{
  std::istringstream in(bytes);
  in.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  char magic[4];
  in.read(magic, sizeof(magic));
  if (std::memcmp(magic, MAGIC, sizeof(MAGIC)) != 0)
    return false;
  h.version = BinIoUtils::readInt32(in);
  // Tested before the remaining fields are read, since their layout is only known for this
  // version.
  if (h.version != BootstrapCacheFile::FORMAT_VERSION)
    return false;
  h.kind = BinIoUtils::readInt32(in);
  in.read(reinterpret_cast<char*>(h.paramsId.data()), h.paramsId.size());
  h.numSlots = BinIoUtils::readInt32(in);
  h.chainIndex = BinIoUtils::readInt32(in);
  h.factor = BinIoUtils::readDouble(in);
  h.recordCount = BinIoUtils::readInt32(in);
  h.bodyLength = BinIoUtils::readUint64(in);
  in.read(reinterpret_cast<char*>(h.checksum.data()), h.checksum.size());
  return true;
}

// Feeds the lowest byte first whatever the host's byte order, so 0x0102 enters the digest as 02 01
// and six zero bytes.
void putWordsLittleEndian(Blake2bDigest& d, uint64_t w)
{
  uint8_t b[8];
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<uint8_t>(w >> (8 * i));
  d.update(b, sizeof(b));
}

std::string otherParameters(const std::string& path)
{
  return "Bootstrap cache file " + path +
         " was written for other parameters; delete it to rebuild";
}

std::string damaged(const std::string& path)
{
  return "Bootstrap cache file " + path + " is damaged; delete it to rebuild";
}

} // namespace

std::string BootstrapCacheFile::getFileName(const BootstrapCacheKey& key)
{
  std::string ci = std::to_string(key.chainIndex);
  std::string f = "_F" + std::to_string(getFactorCode(key.factor));
  switch (key.kind) {
  case BootstrapCacheKind::DENSE_ENCODING:
    return "/ENC_CI" + ci + f + ".bin";
  case BootstrapCacheKind::DENSE_DECODING:
    return "/DEC_CI" + ci + ".bin";
  case BootstrapCacheKind::DENSE_DECODING_BIT_REVERSED:
    return "/DEC_FFT_CI" + ci + ".bin";
  case BootstrapCacheKind::FFT_COEF2SLOT:
    return "/ENC_FFT_CI" + ci + f + ".bin";
  case BootstrapCacheKind::FFT_SLOT2COEF:
    return "/DEC_FFT_CI" + ci + f + ".bin";
  case BootstrapCacheKind::FFT_SLOT2COEF_MIRROR:
    return "/DEC_FFT_CI_MIRROR" + ci + f + ".bin";
  }
  throw std::invalid_argument("BootstrapCacheFile - unknown file kind");
}

// Truncates -1000 times the natural logarithm: 0.5 gives 693.147 and so 693. Close factors can
// share a code, as 0.50001 also gives 693, which is why read compares the exact factor from the
// header.
int BootstrapCacheFile::getFactorCode(double factor)
{
  return static_cast<int>(std::log(factor) * -1000.0);
}

BootstrapCacheFile::ParamsId BootstrapCacheFile::getParamsId(const HeContext& he)
{
  // A SEAL context already has an identifier for its parameters, so its words are copied out
  // lowest byte first; word 1 fills bytes 8 to 15. Other contexts get a digest of signature,
  // modulus chain and default scale.
  ParamsId id{};
  if (const SealCkksContext* seal = dynamic_cast<const SealCkksContext*>(&he)) {
    SealCkksContext::ParmsId p = seal->getParmsId(seal->getTopChainIndex());
    for (size_t w = 0; w < p.size(); ++w)
      for (int i = 0; i < 8; ++i)
        id[8 * w + i] = static_cast<uint8_t>(p[w] >> (8 * i));
    return id;
  }
  Blake2bDigest d;
  std::string sig = he.getSignature();
  // The length goes in ahead of the text, and the count ahead of the primes, so bytes cannot shift
  // from one part to the next and yield the same input.
  putWordsLittleEndian(d, sig.size());
  d.update(sig.data(), sig.size());
  std::shared_ptr<std::vector<uint64_t>> chain;
  try {
    chain = he.getModulusChain();
  } catch (const std::runtime_error&) {
    // This context has no modulus chain.
  }
  // A context without a chain contributes a count of 0 and no primes.
  size_t primes = chain ? chain->size() : 0;
  putWordsLittleEndian(d, primes);
  for (size_t i = 0; i < primes; ++i)
    putWordsLittleEndian(d, (*chain)[i]);
  double scale = he.getDefaultScale();
  uint64_t bits;
  // Hashes the exact bit pattern of the scale, with no rounding through text.
  std::memcpy(&bits, &scale, sizeof(bits));
  putWordsLittleEndian(d, bits);
  return d.digest();
}

void BootstrapCacheFile::write(const std::string& path,
                               const HeContext& he,
                               int numSlots,
                               const BootstrapCacheKey& key,
                               const std::function<int32_t(std::ostream&)>& writeBody)
{
  Header h;
  h.kind = static_cast<int32_t>(key.kind);
  h.paramsId = getParamsId(he);
  h.numSlots = numSlots;
  h.chainIndex = key.chainIndex;
  h.factor = key.factor;

  // Through a temporary renamed into place, never through a link at path
  // (SafeFileWriter): a failed write leaves path as it was.
  {
    SafeFileWriter out(path);
    // Reserves the space: record count, body length and checksum are still at their initial values
    // here.
    writeHeader(out, h);
    // Only the body passes through this buffer. The header goes straight to out, so neither the
    // length nor the checksum covers it.
    Blake2bDigest::Writer buf(out.rdbuf());
    std::ostream body(&buf);
    body.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    h.recordCount = writeBody(body);
    // Flushed before the count and digest are taken, so that neither misses buffered bytes.
    body.flush();
    h.bodyLength = buf.getCount();
    h.checksum = buf.digest();
    // The header has a fixed width, so the second copy covers the first exactly and leaves the
    // body untouched.
    out.seekp(0);
    writeHeader(out, h);
    out.commit();
  }
}

void BootstrapCacheFile::read(const std::string& path,
                              const HeContext& he,
                              int numSlots,
                              const BootstrapCacheKey& key,
                              int32_t maxRecords,
                              const std::function<void(std::istream&, int32_t)>& readBody)
{
  std::ifstream in = FileUtils::openIfstream(path);
  // Stream exceptions are off for now, so a short header shows up in gcount and is reported with
  // the message about damage.
  in.exceptions(std::ios_base::goodbit);
  std::error_code ec;
  uint64_t fileSize = std::filesystem::file_size(path, ec);
  if (ec)
    throw std::runtime_error(damaged(path));

  std::string bytes(HEADER_BYTES, '\0');
  in.read(&bytes[0], HEADER_BYTES);
  Header h;
  if (in.gcount() != HEADER_BYTES || !parseHeader(bytes, h))
    throw std::runtime_error(damaged(path));
  if (h.kind != static_cast<int32_t>(key.kind) ||
      h.paramsId != getParamsId(he) || h.numSlots != numSlots ||
      h.chainIndex != key.chainIndex ||
      std::memcmp(&h.factor, &key.factor, sizeof(double)) != 0)
    throw std::runtime_error(otherParameters(path));
  // The full header was read, so the subtraction cannot wrap. Bounding the count here keeps
  // readBody from being called with a negative or oversized one. A body that lost one byte of 100
  // fails as 100 against 99.
  if (h.recordCount < 0 || h.recordCount > maxRecords ||
      h.bodyLength != fileSize - HEADER_BYTES)
    throw std::runtime_error(damaged(path));

  // The whole body is checked before any of it is parsed.
  Blake2bDigest digest;
  if (!digest.update(in, h.bodyLength))
    throw std::runtime_error(damaged(path));
  if (digest.digest() != h.checksum)
    throw std::runtime_error(damaged(path));

  // The state is cleared before exceptions are enabled, because enabling them on a stream already
  // in a failed state throws at once.
  in.clear();
  in.seekg(HEADER_BYTES);
  in.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  try {
    readBody(in, h.recordCount);
    // Bytes left over after parsing count as damage too, even though the checksum matched.
    if (static_cast<uint64_t>(in.tellg()) != fileSize)
      throw std::runtime_error("body not consumed exactly");
  } catch (const std::exception&) {
    throw std::runtime_error(damaged(path));
  }
}

// Only the class name is kept from the stored header. The context id is replaced by the tile's
// own, so a plaintext written under another context id can still be loaded.
void BootstrapCacheFile::readPlaintext(std::istream& in, PTile& tile)
{
  const SaveableHeader saved(in);
  // The header as the tile's own context would have written it.
  tile.loadAfterLoadingHeader(in, SaveableHeader(saved.getClassName(), tile.getContextId()));
}

} // namespace kestrova
