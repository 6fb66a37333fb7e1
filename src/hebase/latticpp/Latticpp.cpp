/*
 * Gives C++ callers typed functions over the C interface of the Lattigo bridge. A call goes from a
 * wrapper through the LATTIGO macro to call(), which fetches the function from the LattigoLibrary
 * table, passes raw ids taken from the handles, and turns an error message into a
 * std::runtime_error. Ids that come back are wrapped in a GoHandle, which then owns that
 * reference. Serialized data leaves through a write callback and comes in as one buffer holding
 * the rest of a stream. The reference counting used by GoHandle is defined here too.
 */
#include "hebase/latticpp/Latticpp.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "hebase/latticpp/LattigoLibrary.h"

namespace kestrova {
namespace latticpp {

namespace {

// Receives the error message of one bridge call and throws it.
class ErrorSlot
{
public:
  explicit ErrorSlot(const LattigoLibrary& lib) : lib(lib) {}
  // A copy would free the same message twice.
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot()
  {
    // Still set only when the message was not taken, for example when building the text in take()
    // threw.
    if (msg != nullptr)
      lib.freeString(msg);
  }

  // The bridge stores its message through this pointer, so the slot has to outlive the call.
  char** slot() { return &msg; }

  void check(const char* function)
  {
    // The text starts with the function name, so even an empty message from the bridge counts as
    // an error; only a null msg gives "".
    const std::string text = take(function);
    if (!text.empty())
      throw std::runtime_error(text);
  }

  // The error as check throws it, or "" when there is none.
  std::string take(const char* function)
  {
    if (msg == nullptr)
      return "";
    // Copies the text before the bridge's buffer is released.
    std::string text = std::string(function) + ": " + msg;
    lib.freeString(msg);
    // Without this reset the destructor would free the message again.
    msg = nullptr;
    return text;
  }

private:
  const LattigoLibrary& lib;
  char* msg = nullptr;
};

// Calls the bridge's function lattigo_<name>(args..., &error), opening the
// bridge on first use, and throws the error, if any.
template <typename F, typename... A>
auto call(const char* name, F LattigoLibrary::*function, A... args)
{
  const LattigoLibrary& lib = LattigoLibrary::get();
  // The member pointer selects one entry of the library's function table.
  F f = lib.*function;
  ErrorSlot e(lib);
  // A void result cannot be stored in a variable, hence two branches. Both check the error right
  // after the call, so a failed call throws before its result can reach a handle.
  if constexpr (std::is_void_v<decltype(f(args..., e.slot()))>) {
    f(args..., e.slot());
    e.check(name);
  } else {
    auto r = f(args..., e.slot());
    e.check(name);
    return r;
  }
}

// Builds the error prefix and the table entry from the same name: LATTIGO(logN, id) becomes
// call("lattigo_logN", &LattigoLibrary::logN, id). The ## drops the comma when there are no
// arguments, as in LATTIGO(nop).
#define LATTIGO(fn, ...) call("lattigo_" #fn, &LattigoLibrary::fn, ##__VA_ARGS__)

// Lends the id for the length of a call without changing the reference count; the handle must stay
// alive meanwhile. An empty handle yields 0.
template <GoType T>
uint64_t idOf(const GoHandle<T>& h)
{
  return h.getRawHandle();
}

// Callback that the marshalling functions hand to the bridge. ctx is the std::ostream they were
// given, passed as void*, so they must pass exactly that type. It has C linkage because it is
// called through a C function pointer.
extern "C" void writeToStream(void* ctx, const char* data, uint64_t len)
{
  if (len > 0)
    static_cast<std::ostream*>(ctx)->write(data,
                                           static_cast<std::streamsize>(len));
}

// Every remaining byte of the stream, read in pieces so that memory grows
// only with data that are really there.
std::vector<char> readRest(std::istream& in)
{
  std::vector<char> data;
  // Reading from the buffer directly leaves the state flags of the stream as they are, so in does
  // not report eof afterwards.
  std::streambuf* buf = in.rdbuf();
  const std::streamsize piece = 1 << 16;
  while (true) {
    size_t old = data.size();
    data.resize(old + piece);
    // For 70000 bytes the passes get 65536 and 4464, and the short second one ends the loop. With
    // exactly 65536 bytes a second pass gets 0 and ends it.
    std::streamsize got = buf->sgetn(data.data() + old, piece);
    // Cuts off the unfilled tail, so the size equals the bytes really read.
    data.resize(old + static_cast<size_t>(got));
    if (got < piece)
      break;
  }
  return data;
}

} // namespace

void incrementReference(uint64_t id)
{
  // Can throw, unlike the decrement, so copying a GoHandle can throw as well.
  LATTIGO(incref, id);
}

void decrementReference(uint64_t id) noexcept
{
  // In a child forked after the bridge opened, the objects belong to the
  // parent's Go runtime: they are left alone.
  const LattigoLibrary* lib = LattigoLibrary::getIfOpen();
  if (lib == nullptr)
    return;
  // Calls the table directly instead of using LATTIGO, which throws: this runs in GoHandle's
  // destructor, and an exception leaving a noexcept function ends the process.
  char* err = nullptr;
  lib->decref(id, &err);
  // The message is discarded but still has to be given back to the bridge.
  if (err != nullptr)
    lib->freeString(err);
}

int64_t refCount(uint64_t id)
{
  return LATTIGO(refCount, id);
}

uint64_t liveHandles()
{
  // This entry takes no error slot, so it cannot go through LATTIGO.
  return LattigoLibrary::get().liveHandles();
}

void nop()
{
  LATTIGO(nop);
}

void collectGarbage()
{
  LATTIGO(collectGarbage);
}

// ----- Parameter sets

Parameters getDefaultClassicalParams(uint8_t index)
{
  return Parameters(LATTIGO(getDefaultClassicalParams, index));
}

Parameters newParametersFromLogModuli(uint64_t logN,
                                      const std::vector<uint8_t>& logQ,
                                      const std::vector<uint8_t>& logP,
                                      uint8_t logScale)
{
  // The counts travel as uint8_t: 256 primes would wrap to 0.
  if (logQ.size() > 255 || logP.size() > 255)
    throw std::invalid_argument(
        "newParametersFromLogModuli requires <=255 primes of each type.");
  // Copies give the bridge writable pointers while the caller's vectors stay untouched.
  std::vector<uint8_t> q = logQ, p = logP;
  return Parameters(LATTIGO(newParametersFromLogModuli, logN, q.data(),
                            static_cast<uint8_t>(q.size()), p.data(),
                            static_cast<uint8_t>(p.size()), logScale));
}

// Returns "" when the bridge accepts the sizes, otherwise the reason as text. Callers can thus try
// many combinations without catching an exception for each refusal.
std::string logModuliRefusal(uint64_t logN,
                             const std::vector<uint8_t>& logQ,
                             const std::vector<uint8_t>& logP,
                             uint8_t logScale)
{
  // Same limit as in newParametersFromLogModuli, but reported as a refusal instead of thrown. It
  // comes before the lookup, so such answers are not kept.
  if (logQ.size() > 255 || logP.size() > 255)
    return "at most 255 moduli of each type are supported";
  // Drawing the primes takes about a millisecond, and searches for the best
  // depth or fraction ask again and again: the answers are kept for the
  // process, up to MAX_KEPT of them (then forgotten all at once).
  typedef std::tuple<uint64_t, std::vector<uint8_t>, std::vector<uint8_t>,
                     uint8_t>
      Key;
  static constexpr size_t MAX_KEPT = 4096;
  // Guards answers. It is held for the lookup and again for the insertion, but not during the
  // bridge call, so a slow check does not block other threads.
  static std::mutex mutex;
  static std::map<Key, std::string> answers;
  Key key(logN, logQ, logP, logScale);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = answers.find(key);
    if (it != answers.end())
      return it->second;
  }
  std::vector<uint8_t> q = logQ, p = logP;
  // The bridge's own failures (it cannot be opened, or this process was
  // forked from one that used it) are thrown, and not kept; the refusal is
  // returned.
  const LattigoLibrary& lib = LattigoLibrary::get();
  // Uses ErrorSlot by hand because the error is the answer here; LATTIGO would throw it.
  ErrorSlot e(lib);
  lib.checkLogModuli(logN, q.data(), static_cast<uint8_t>(q.size()), p.data(),
                     static_cast<uint8_t>(p.size()), logScale, e.slot());
  // The kept text includes the "lattigo_checkLogModuli: " prefix.
  std::string refusal = e.take("lattigo_checkLogModuli");
  std::lock_guard<std::mutex> lock(mutex);
  // Clearing happens before the insertion, so the map never holds more than MAX_KEPT entries; at
  // 4096 it drops to none and then to one.
  if (answers.size() >= MAX_KEPT)
    answers.clear();
  // A thread that asked at the same time may have kept its answer already:
  // the first one kept is the answer (when several sizes lack primes, the
  // bridge may name any of them).
  return answers.emplace(std::move(key), std::move(refusal)).first->second;
}

// Inside these functions LATTIGO names a member of LattigoLibrary, so numSlots does not call
// itself. The index i of getQi and getPi is passed on without a range check here.
uint64_t numSlots(const Parameters& p) { return LATTIGO(numSlots, idOf(p)); }
uint64_t logSlots(const Parameters& p) { return LATTIGO(logSlots, idOf(p)); }
uint64_t logN(const Parameters& p) { return LATTIGO(logN, idOf(p)); }
uint64_t maxLevel(const Parameters& p) { return LATTIGO(maxLevel, idOf(p)); }
uint64_t qiCount(const Parameters& p) { return LATTIGO(qiCount, idOf(p)); }
uint64_t piCount(const Parameters& p) { return LATTIGO(piCount, idOf(p)); }
double paramsScale(const Parameters& p) { return LATTIGO(paramsScale, idOf(p)); }
uint64_t getQi(const Parameters& p, uint64_t i) { return LATTIGO(getQi, idOf(p), i); }
uint64_t getPi(const Parameters& p, uint64_t i) { return LATTIGO(getPi, idOf(p), i); }
double logQP(const Parameters& p) { return LATTIGO(logQP, idOf(p)); }

// The step is signed and goes to the bridge unreduced; the result is the kind of key that
// switchingKeyExist and getSwitchingKey take as galEl.
uint64_t galoisElementForColumnRotationBy(const Parameters& p, int64_t step)
{
  return LATTIGO(galoisElementForColumnRotationBy, idOf(p), step);
}

uint64_t galoisElementForConjugation(const Parameters& p)
{
  return LATTIGO(galoisElementForConjugation, idOf(p));
}

int64_t rotationFromGaloisElement(const Parameters& p, uint64_t galEl)
{
  return LATTIGO(rotationFromGaloisElement, idOf(p), galEl);
}

// ----- Keys

KeyGenerator newKeyGenerator(const Parameters& p)
{
  return KeyGenerator(LATTIGO(newKeyGenerator, idOf(p)));
}

// The bridge returns two ids through pointers. They are wrapped only after the call has passed its
// error check, so a failure creates no handles.
std::pair<SecretKey, PublicKey> genKeyPair(const KeyGenerator& kg)
{
  uint64_t sk = 0, pk = 0;
  LATTIGO(genKeyPair, idOf(kg), &sk, &pk);
  return {SecretKey(sk), PublicKey(pk)};
}

// Works like genKeyPair, with the Hamming weight passed on as given.
std::pair<SecretKey, PublicKey> genKeyPairSparse(const KeyGenerator& kg, uint64_t hammingWeight)
{
  uint64_t sk = 0, pk = 0;
  LATTIGO(genKeyPairSparse, idOf(kg), hammingWeight, &sk, &pk);
  return {SecretKey(sk), PublicKey(pk)};
}

RelinearizationKey genRelinearizationKey(const KeyGenerator& kg,
                                         const SecretKey& sk)
{
  return RelinearizationKey(
      LATTIGO(genRelinearizationKey, idOf(kg), idOf(sk)));
}

RotationKeys genRotationKeysForRotations(const KeyGenerator& kg,
                                         const SecretKey& sk,
                                         const std::vector<int>& steps,
                                         bool includeConjugation)
{
  // The bridge reads 64-bit steps, so the int elements have to be widened into an array of their
  // own.
  std::vector<int64_t> wide(steps.begin(), steps.end());
  return RotationKeys(LATTIGO(genRotationKeysForRotations, idOf(kg), idOf(sk),
                              wide.data(), static_cast<uint64_t>(wide.size()),
                              static_cast<uint8_t>(includeConjugation)));
}

RotationKeys newRotationKeySet()
{
  return RotationKeys(LATTIGO(newRotationKeySet));
}

uint64_t getNumSwitchingKeys(const RotationKeys& rks)
{
  return LATTIGO(getNumSwitchingKeys, idOf(rks));
}

std::vector<uint64_t> getGaloisElementsOfRotationKeys(const RotationKeys& rks)
{
  // The buffer is sized by a separate call first, so the key set should not change between the
  // two. An empty set gives an empty vector.
  std::vector<uint64_t> res(getNumSwitchingKeys(rks), 0);
  LATTIGO(getGaloisElementsOfRotationKeys, idOf(rks), res.data(),
          static_cast<uint64_t>(res.size()));
  return res;
}

bool switchingKeyExist(const RotationKeys& rks, uint64_t galEl)
{
  // The bridge answers with an integer; any nonzero value means the key exists.
  return LATTIGO(switchingKeyExist, idOf(rks), galEl) != 0;
}

EvaluationKey makeEvaluationKey(const RelinearizationKey& rlk,
                                const RotationKeys& rks)
{
  return EvaluationKey(LATTIGO(makeEvaluationKey, idOf(rlk), idOf(rks)));
}

EvaluationKey makeEmptyEvaluationKey()
{
  return EvaluationKey(LATTIGO(makeEmptyEvaluationKey));
}

// ----- Encoding, encryption, plaintexts

Encoder newEncoder(const Parameters& p)
{
  return Encoder(LATTIGO(newEncoder, idOf(p)));
}

Plaintext newPlaintext(const Parameters& p, int64_t level)
{
  return Plaintext(LATTIGO(newPlaintext, idOf(p), level));
}

// Fills the existing object behind pt; the const reference protects only the handle, not what it
// refers to.
void encode(const Encoder& enc,
            const std::vector<double>& values,
            const Plaintext& pt)
{
  double n = static_cast<double>(values.size());
  // The bridge takes the base-2 logarithm of the length, so only powers of two are accepted. 8
  // values give k = 3 and 2^3 = 8 passes; 6 values give k = 2, and 4 differs from 6, so it throws.
  // Empty input gets -1 to avoid log2(0).
  double k = values.empty() ? -1 : std::floor(std::log2(n));
  if (values.empty() || std::pow(2.0, k) != n)
    throw std::invalid_argument("Invalid input length for encodeNew");
  LATTIGO(encode, idOf(enc), const_cast<double*>(values.data()),
          static_cast<uint64_t>(k), idOf(pt));
}

std::vector<double> decode(const Encoder& enc,
                           const Plaintext& pt,
                           uint64_t logSlots)
{
  // Bounds both the shift and the memory: 30 means 2^30 doubles, 8 GiB, and a shift by 64 or more
  // would be undefined.
  if (logSlots > 30)
    throw std::invalid_argument("decode: too many slots");
  // Takes the logarithm, not the count: logSlots 3 allocates 8 values for the bridge to fill.
  std::vector<double> res(size_t(1) << logSlots, 0.0);
  LATTIGO(decode, idOf(enc), idOf(pt), logSlots, res.data());
  return res;
}

Encryptor newEncryptorFromPk(const Parameters& p, const PublicKey& pk)
{
  return Encryptor(LATTIGO(newEncryptorFromPk, idOf(p), idOf(pk)));
}

Ciphertext encryptNew(const Encryptor& enc, const Plaintext& pt)
{
  return Ciphertext(LATTIGO(encryptNew, idOf(enc), idOf(pt)));
}

Decryptor newDecryptor(const Parameters& p, const SecretKey& sk)
{
  return Decryptor(LATTIGO(newDecryptor, idOf(p), idOf(sk)));
}

Plaintext decryptNew(const Decryptor& dec, const Ciphertext& ct)
{
  return Plaintext(LATTIGO(decryptNew, idOf(dec), idOf(ct)));
}

uint64_t plaintextLevel(const Plaintext& pt)
{
  return LATTIGO(plaintextLevel, idOf(pt));
}

double plaintextScale(const Plaintext& pt)
{
  return LATTIGO(plaintextScale, idOf(pt));
}

// Changes the shared object, so other handles with the same id see the new scale too.
void setPlaintextScale(const Plaintext& pt, double scale)
{
  LATTIGO(setPlaintextScale, idOf(pt), scale);
}

// ----- Evaluation

Evaluator newEvaluator(const Parameters& p, const EvaluationKey& evk)
{
  return Evaluator(LATTIGO(newEvaluator, idOf(p), idOf(evk)));
}

// As in the operations below that take out, the result goes into the object behind out, which must
// exist beforehand; no handle is created. Operands and result have the same type, so the compiler
// does not notice a wrong order.
void add(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  LATTIGO(add, idOf(ev), idOf(a), idOf(b), idOf(out));
}

void sub(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  LATTIGO(sub, idOf(ev), idOf(a), idOf(b), idOf(out));
}

void addPlain(const Evaluator& ev, const Ciphertext& a, const Plaintext& p, const Ciphertext& out)
{
  LATTIGO(addPlain, idOf(ev), idOf(a), idOf(p), idOf(out));
}

void subPlain(const Evaluator& ev, const Ciphertext& a, const Plaintext& p, const Ciphertext& out)
{
  LATTIGO(subPlain, idOf(ev), idOf(a), idOf(p), idOf(out));
}

void mulPlain(const Evaluator& ev, const Ciphertext& a, const Plaintext& p, const Ciphertext& out)
{
  LATTIGO(mulPlain, idOf(ev), idOf(a), idOf(p), idOf(out));
}

void mul(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  LATTIGO(mul, idOf(ev), idOf(a), idOf(b), idOf(out));
}

void mulRelin(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out)
{
  LATTIGO(mulRelin, idOf(ev), idOf(a), idOf(b), idOf(out));
}

void relinearize(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out)
{
  LATTIGO(relinearize, idOf(ev), idOf(in), idOf(out));
}

void neg(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out)
{
  LATTIGO(neg, idOf(ev), idOf(in), idOf(out));
}

// Here, and in addConst and rescale, out comes before the number, while mulByConstantAtScale takes
// it last.
void multByConst(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out, double v)
{
  LATTIGO(multByConst, idOf(ev), idOf(in), idOf(out), v);
}

// v and constScale are adjacent doubles, so swapping them compiles without a warning.
void mulByConstantAtScale(const Evaluator& ev, const Ciphertext& in, double v,
                          double constScale, const Ciphertext& out)
{
  LATTIGO(mulByConstantAtScale, idOf(ev), idOf(in), v, constScale, idOf(out));
}

void addConst(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out, double v)
{
  LATTIGO(addConst, idOf(ev), idOf(in), idOf(out), v);
}

void rescale(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out, double minScale)
{
  LATTIGO(rescale, idOf(ev), idOf(in), idOf(out), minScale);
}

// Has no out parameter: the ciphertext behind ct is itself changed, also for other handles that
// share it.
void dropLevel(const Evaluator& ev, const Ciphertext& ct, uint64_t levels)
{
  // The bridge takes a signed count; a value above INT64_MAX would arrive negative.
  if (levels > static_cast<uint64_t>(INT64_MAX))
    throw std::invalid_argument("dropLevel: too many levels");
  LATTIGO(dropLevel, idOf(ev), idOf(ct), static_cast<int64_t>(levels));
}

void rotate(const Evaluator& ev, const Ciphertext& in, int64_t step, const Ciphertext& out)
{
  LATTIGO(rotate, idOf(ev), idOf(in), step, idOf(out));
}

// ----- Ciphertexts

Ciphertext newCiphertext(const Parameters& p, int64_t degree, int64_t level)
{
  return Ciphertext(LATTIGO(newCiphertext, idOf(p), degree, level));
}

// Copying a Ciphertext handle only adds a reference to the same object; this asks the bridge for a
// new id instead.
Ciphertext copyNew(const Ciphertext& ct)
{
  // An empty handle stays empty and does not reach the bridge, where its id 0 names no object.
  if (ct.empty())
    return Ciphertext();
  return Ciphertext(LATTIGO(copyNew, idOf(ct)));
}

uint64_t level(const Ciphertext& ct) { return LATTIGO(level, idOf(ct)); }

uint64_t ciphertextDegree(const Ciphertext& ct)
{
  return LATTIGO(ciphertextDegree, idOf(ct));
}

double ciphertextGetScale(const Ciphertext& ct)
{
  return LATTIGO(ciphertextGetScale, idOf(ct));
}

void setCiphertextScale(const Ciphertext& ct, double scale)
{
  LATTIGO(setCiphertextScale, idOf(ct), scale);
}

// ----- Marshalling

#define LATTIGO_MARSHALLING(Kind, Handle)                                      \
  void marshalBinary##Kind(const Handle& h, std::ostream& out)                 \
  {                                                                            \
    LATTIGO(marshalBinary##Kind, idOf(h), &writeToStream,                      \
            static_cast<void*>(&out));                                         \
  }                                                                            \
  Handle unmarshalBinary##Kind(const Parameters& p, std::istream& in)          \
  {                                                                            \
    std::vector<char> data = readRest(in);                                     \
    return Handle(LATTIGO(unmarshalBinary##Kind, idOf(p),                      \
                          static_cast<void*>(data.data()),                     \
                          static_cast<uint64_t>(data.size())));                \
  }

// Each line defines a marshalBinary and an unmarshalBinary function, the first argument forming
// their names and the second being the handle type. Reading consumes the whole rest of the stream,
// so an object followed by other data has to be cut out first, for instance with readBytes.
LATTIGO_MARSHALLING(Ciphertext, Ciphertext)
LATTIGO_MARSHALLING(SecretKey, SecretKey)
LATTIGO_MARSHALLING(PublicKey, PublicKey)
LATTIGO_MARSHALLING(RelinearizationKey, RelinearizationKey)
LATTIGO_MARSHALLING(RotationKeys, RotationKeys)

#undef LATTIGO_MARSHALLING

std::stringstream readBytes(std::istream& in,
                            uint64_t length,
                            const std::string& what)
{
  std::stringstream res(std::ios::in | std::ios::out | std::ios::binary);
  char piece[1 << 16];
  uint64_t left = length;
  // A length of 100000 is read as 65536 and then 34464 bytes; a length of 0 leaves in untouched
  // and returns an empty stream. Memory grows only with bytes that arrived, so an excessive length
  // fails at the end of the data.
  while (left > 0) {
    std::streamsize n = static_cast<std::streamsize>(
        std::min<uint64_t>(left, sizeof(piece)));
    in.read(piece, n);
    // The bytes read up to this point are already consumed from in when this throws.
    if (in.gcount() != n)
      throw std::runtime_error("the stream ends inside the " + what);
    res.write(piece, n);
    left -= static_cast<uint64_t>(n);
  }
  return res;
}

void marshalBinaryParameters(const Parameters& p, std::ostream& out)
{
  LATTIGO(marshalBinaryParameters, idOf(p), &writeToStream,
          static_cast<void*>(&out));
}

// Needs no parameter set, unlike the readers made by LATTIGO_MARSHALLING, but takes the rest of
// the stream just as they do.
Parameters unmarshalBinaryParameters(std::istream& in)
{
  std::vector<char> data = readRest(in);
  return Parameters(LATTIGO(unmarshalBinaryParameters,
                            static_cast<void*>(data.data()),
                            static_cast<uint64_t>(data.size())));
}

// ----- Bootstrapping

BootstrappingParameters getBootstrappingParams(uint8_t index)
{
  return BootstrappingParameters(LATTIGO(getBootstrappingParams, index));
}

Parameters params(uint8_t index)
{
  return Parameters(LATTIGO(params, index));
}

Parameters bootstrappingParamsOf(const BootstrappingParameters& btp)
{
  return Parameters(LATTIGO(bootstrappingParamsOf, idOf(btp)));
}

uint64_t ephemeralSecretWeight(const BootstrappingParameters& btp)
{
  return LATTIGO(ephemeralSecretWeight, idOf(btp));
}

uint64_t bootstrappingOutputLevel(const BootstrappingParameters& btp)
{
  return LATTIGO(bootstrappingOutputLevel, idOf(btp));
}

std::vector<int> bootstrappingRotationSteps(const BootstrappingParameters& btp)
{
  // A null buffer of length 0 only asks for the number of steps; the second call fills an array of
  // that size.
  uint64_t n = LATTIGO(bootstrappingRotationSteps, idOf(btp),
                       static_cast<int64_t*>(nullptr), uint64_t(0));
  std::vector<int64_t> wide(n, 0);
  if (n > 0)
    LATTIGO(bootstrappingRotationSteps, idOf(btp), wide.data(), n);
  // Narrows the 64-bit steps to int, the type that genRotationKeysForRotations accepts.
  return std::vector<int>(wide.begin(), wide.end());
}

BootstrappingKey genBootstrappingKey(const KeyGenerator& kg,
                                     const Parameters& p,
                                     const BootstrappingParameters& btp,
                                     const SecretKey& sk)
{
  return BootstrappingKey(LATTIGO(genBootstrappingKey, idOf(kg), idOf(p),
                                  idOf(btp), idOf(sk)));
}

std::pair<SwitchingKey, SwitchingKey> genBootstrapSwkPair(
    const Parameters& p,
    const BootstrappingParameters& btp,
    const SecretKey& sk)
{
  // Same pattern as genKeyPair: two ids come back through pointers and are wrapped after the error
  // check. The order of the pair matters to genBootstrappingKeyByParams.
  uint64_t first = 0, second = 0;
  LATTIGO(genBootstrapSwkPair, idOf(p), idOf(btp), idOf(sk), &first, &second);
  return {SwitchingKey(first), SwitchingKey(second)};
}

// Takes second before first, the reverse of the pair from genBootstrapSwkPair. Both are
// SwitchingKey, so the compiler does not catch a swap.
BootstrappingKey genBootstrappingKeyByParams(const RelinearizationKey& rlk,
                                             const RotationKeys& rks,
                                             const SwitchingKey& second,
                                             const SwitchingKey& first)
{
  return BootstrappingKey(LATTIGO(genBootstrappingKeyByParams, idOf(rlk),
                                  idOf(rks), idOf(second), idOf(first)));
}

std::pair<uint64_t, uint64_t> bootstrappingKeyBytes(const BootstrappingKey& key)
{
  uint64_t oneGalois = 0;
  // The total is the return value, while oneGalois is filled through the pointer and may be read
  // only after the call.
  const uint64_t total = LATTIGO(bootstrappingKeyBytes, idOf(key), &oneGalois);
  return {total, oneGalois};
}

Bootstrapper newBootstrapper(const Parameters& p,
                             const BootstrappingParameters& btp,
                             const BootstrappingKey& key)
{
  return Bootstrapper(
      LATTIGO(newBootstrapper, idOf(p), idOf(btp), idOf(key)));
}

// Returns the result as a new handle, unlike the evaluator operations that write into out.
Ciphertext bootstrap(const Bootstrapper& bts, const Ciphertext& ct)
{
  return Ciphertext(LATTIGO(bootstrap, idOf(bts), idOf(ct)));
}

// ----- Switching keys, polynomials and rings

SecretKey newSecretKey(const Parameters& p)
{
  return SecretKey(LATTIGO(newSecretKey, idOf(p)));
}

PolyQP polyQPSecretKey(const SecretKey& sk)
{
  return PolyQP(LATTIGO(polyQPSecretKey, idOf(sk)));
}

Poly polyQ(const PolyQP& qp)
{
  return Poly(LATTIGO(polyQ, idOf(qp)));
}

Poly polyP(const PolyQP& qp)
{
  return Poly(LATTIGO(polyP, idOf(qp)));
}

Ring ringQ(const Parameters& p)
{
  return Ring(LATTIGO(ringQ, idOf(p)));
}

Ring ringP(const Parameters& p)
{
  return Ring(LATTIGO(ringP, idOf(p)));
}

RingQP ringQP(const Parameters& p)
{
  return RingQP(LATTIGO(ringQP, idOf(p)));
}

uint64_t ringN(const Ring& r)
{
  return LATTIGO(ringN, idOf(r));
}

#define LATTIGO_QP_TRANSFORM(name)                                             \
  void name(const RingQP& r, uint64_t levelQ, uint64_t levelP,                 \
            const PolyQP& in, const PolyQP& out)                               \
  {                                                                            \
    LATTIGO(name, idOf(r), levelQ, levelP, idOf(in), idOf(out));               \
  }

// Each line defines one function of the given name, with levelQ before levelP and in before out,
// that forwards to the bridge entry of the same name.
LATTIGO_QP_TRANSFORM(nttLvlRingQP)
LATTIGO_QP_TRANSFORM(invNTTLvlRingQP)
LATTIGO_QP_TRANSFORM(mFormLvlRingQP)
LATTIGO_QP_TRANSFORM(invMFormLvlRingQP)

#undef LATTIGO_QP_TRANSFORM

void mFormLvlRing(const Ring& r, uint64_t level, const Poly& in, const Poly& out)
{
  LATTIGO(mFormLvlRing, idOf(r), level, idOf(in), idOf(out));
}

void invMFormLvlRing(const Ring& r, uint64_t level, const Poly& in, const Poly& out)
{
  LATTIGO(invMFormLvlRing, idOf(r), level, idOf(in), idOf(out));
}

// The destination comes first here, whereas copyLvl and copyLvlToOtherLvl take the source first;
// mixing them up would overwrite the source.
void copyPoly(const Poly& dst, const Poly& src)
{
  LATTIGO(copyPoly, idOf(dst), idOf(src));
}

void copyLvl(uint64_t level, const Poly& src, const Poly& dst)
{
  LATTIGO(copyLvl, level, idOf(src), idOf(dst));
}

void copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, const Poly& src, const Poly& dst)
{
  LATTIGO(copyLvlToOtherLvl, srcLevel, dstLevel, idOf(src), idOf(dst));
}

BasisExtender newBasisExtender(const Ring& rq, const Ring& rp)
{
  return BasisExtender(LATTIGO(newBasisExtender, idOf(rq), idOf(rp)));
}

void modUpQtoP(const BasisExtender& be, uint64_t levelQ, uint64_t levelP, const Poly& polQ, const Poly& polP)
{
  LATTIGO(modUpQtoP, idOf(be), levelQ, levelP, idOf(polQ), idOf(polP));
}

std::vector<uint64_t> permuteNTTIndex(const Ring& r, uint64_t galEl)
{
  // The bridge fills one entry per ringN(r), so the table fits only rings of that size.
  std::vector<uint64_t> res(ringN(r), 0);
  LATTIGO(permuteNTTIndex, idOf(r), galEl, res.data(),
          static_cast<uint64_t>(res.size()));
  return res;
}

void permuteNTTWithIndexLvl(const Ring& r, uint64_t level, const Poly& in, const std::vector<uint64_t>& index, const Poly& out)
{
  // The const_cast only matches the bridge's pointer type; index is an input, normally the table
  // from permuteNTTIndex.
  LATTIGO(permuteNTTWithIndexLvl, idOf(r), level, idOf(in),
          const_cast<uint64_t*>(index.data()),
          static_cast<uint64_t>(index.size()), idOf(out));
}

Poly getCiphertextPoly(const Ciphertext& ct, uint64_t i)
{
  return Poly(LATTIGO(getCiphertextPoly, idOf(ct), i));
}

PolyQP getCiphertextPolyQP(const CiphertextQP& ct, uint64_t i)
{
  return PolyQP(LATTIGO(getCiphertextPolyQP, idOf(ct), i));
}

SwitchingKey newSwitchingKey(const Parameters& p, uint64_t levelQ, uint64_t levelP)
{
  return SwitchingKey(LATTIGO(newSwitchingKey, idOf(p), levelQ, levelP));
}

uint64_t numOfDecomp(const SwitchingKey& k)
{
  return LATTIGO(numOfDecomp, idOf(k));
}

// Row comes before column, and neither is range-checked here.
CiphertextQP getCiphertextQP(const SwitchingKey& k, uint64_t row, uint64_t col)
{
  return CiphertextQP(LATTIGO(getCiphertextQP, idOf(k), row, col));
}

MetaData getCiphertextMetaData(const Ciphertext& ct)
{
  return MetaData(LATTIGO(getCiphertextMetaData, idOf(ct)));
}

void setCiphertextMetaData(const Ciphertext& ct, const MetaData& md)
{
  LATTIGO(setCiphertextMetaData, idOf(ct), idOf(md));
}

MetaData getCiphertextQPMetaData(const CiphertextQP& ct)
{
  return MetaData(LATTIGO(getCiphertextQPMetaData, idOf(ct)));
}

void setCiphertextQPMetaData(const CiphertextQP& ct, const MetaData& md)
{
  LATTIGO(setCiphertextQPMetaData, idOf(ct), idOf(md));
}

SwitchingKey getSwitchingKey(const RotationKeys& rks, uint64_t galEl)
{
  return SwitchingKey(LATTIGO(getSwitchingKey, idOf(rks), galEl));
}

// Changes the set behind rks despite the const reference, so a count read earlier with
// getNumSwitchingKeys may no longer hold.
void setSwitchingKey(const RotationKeys& rks, const SwitchingKey& k, uint64_t galEl)
{
  LATTIGO(setSwitchingKey, idOf(rks), idOf(k), galEl);
}

// The key stands between input and output, unlike in rotate, where the step does.
void switchKeys(const Evaluator& ev, const Ciphertext& in, const SwitchingKey& k, const Ciphertext& out)
{
  LATTIGO(switchKeys, idOf(ev), idOf(in), idOf(k), idOf(out));
}

void marshalBinaryBootstrapParameters(const BootstrappingParameters& btp, std::ostream& out)
{
  LATTIGO(marshalBinaryBootstrapParameters, idOf(btp), &writeToStream,
          static_cast<void*>(&out));
}

BootstrappingParameters unmarshalBinaryBootstrapParameters(std::istream& in)
{
  std::vector<char> data = readRest(in);
  return BootstrappingParameters(
      LATTIGO(unmarshalBinaryBootstrapParameters,
              static_cast<void*>(data.data()),
              static_cast<uint64_t>(data.size())));
}

void marshalBinarySwitchingKey(const SwitchingKey& k, std::ostream& out)
{
  LATTIGO(marshalBinarySwitchingKey, idOf(k), &writeToStream,
          static_cast<void*>(&out));
}

// Written out instead of using LATTIGO_MARSHALLING because the bridge also needs both levels,
// which the caller has to supply. It too consumes the rest of the stream.
SwitchingKey unmarshalBinarySwitchingKey(const Parameters& p, uint64_t levelQ, uint64_t levelP, std::istream& in)
{
  std::vector<char> data = readRest(in);
  return SwitchingKey(LATTIGO(unmarshalBinarySwitchingKey, idOf(p), levelQ,
                              levelP, static_cast<void*>(data.data()),
                              static_cast<uint64_t>(data.size())));
}

} // namespace latticpp
} // namespace kestrova
