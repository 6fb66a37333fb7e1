// Engine objects (parameters, plaintexts, ciphertexts and keys), saved with and without compression, loaded
// into a copy of a live object of a small context; and the bootstrapping records of a crypto context.

#include "FuzzSupport.h"

#include "rlwe/CKKSEncoder.h"
#include "rlwe/CryptoContext.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"

#include <cmath>

using namespace kestrova::rlwe;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;

namespace {

EncryptionParameters smallParms()
{
  EncryptionParameters parms(scheme_type::ckks);
  parms.set_poly_modulus_degree(2048);
  parms.set_coeff_modulus(CoeffModulus::Create(2048, {40, 30, 40}));
  return parms;
}

/// A small context with one object of each kind.
struct Engine
{
  EncryptionParameters parms = smallParms();
  Context ctx{parms, true, sec_level_type::none};
  KeyGenerator keygen{ctx};
  PublicKey pk;
  RelinKeys rk;
  GaloisKeys gk;
  Plaintext plain;
  Ciphertext cipher;
  Ciphertext product; // three parts
  Ciphertext lower;   // one level down

  Engine()
  {
    keygen.create_public_key(pk);
    keygen.create_relin_keys(rk);
    keygen.create_galois_keys_from_steps({1}, gk);
    CKKSEncoder(ctx).encode(std::vector<double>{1.5, -2, 3}, ctx.first_parms_id(), std::pow(2.0, 30), plain);
    Encryptor(ctx, pk).encrypt(plain, cipher);
    Evaluator ev(ctx);
    ev.multiply(cipher, cipher, product);
    ev.mod_switch_to_next(cipher, lower);
  }
};

const Engine& engine()
{
  static const Engine e;
  return e;
}

/// A crypto context set up for bootstrapping, with the keys of one key pair.
struct Bootstrappable
{
  fhe::CryptoContext cc;
  fhe::KeyPair keys;

  Bootstrappable()
  {
    fhe::CCParams params;
    params.ringDim = 1024;
    params.multiplicativeDepth = 19;
    params.scalingModSize = 30;
    params.firstModSize = 40;
    params.numLargeDigits = 1;
    params.securityLevel = fhe::HEStd_NotSet;
    cc = std::make_shared<fhe::CryptoContextImpl>(params);
    cc->EvalBootstrapSetup({4, 4}, {0, 0});
    keys = cc->KeyGen();
    cc->EvalMultKeyGen(keys.secretKey);
    cc->EvalBootstrapKeyGen(keys.secretKey);
  }
};

const Bootstrappable& bootstrappable()
{
  static const Bootstrappable b;
  return b;
}

const compr_mode_type kModes[] = {compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd};

/// The saves of each object in every compression mode.
template <class T>
std::vector<std::string> seedsOf(const std::vector<const T*>& objects)
{
  std::vector<std::string> out;
  for (const T* obj : objects)
    for (compr_mode_type mode : kModes)
      out.push_back(savedBytes([&](std::ostream& o) { obj->save(o, mode); }));
  return out;
}

/// A case loading into a copy of original through load(object, stream).
template <class T, class Load>
FuzzCase objectCase(const char* name, std::vector<const T*> seeds, const T* original, Load load)
{
  return {name, [seeds] { return seedsOf(seeds); },
          [name, original, load](const std::string& body) {
            T target = *original;
            keepsTargetOnRefusal(
                name, body, [&](std::ostream& o) { target.save(o, compr_mode_type::none); },
                [&](std::istream& in) { load(target, in); });
          }};
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = [] {
    const Engine& e = engine();
    const Context& ctx = e.ctx;
    return std::vector<FuzzCase>{
        objectCase<EncryptionParameters>("parms", {&e.parms}, &e.parms,
                                         [](EncryptionParameters& t, std::istream& in) { t.load(in); }),
        objectCase<Plaintext>("plaintext", {&e.plain}, &e.plain,
                              [&ctx](Plaintext& t, std::istream& in) { t.load(ctx, in); }),
        objectCase<Ciphertext>("ciphertext", {&e.cipher, &e.product, &e.lower}, &e.cipher,
                               [&ctx](Ciphertext& t, std::istream& in) { t.load(ctx, in); }),
        objectCase<SecretKey>("secretkey", {&e.keygen.secret_key()}, &e.keygen.secret_key(),
                              [&ctx](SecretKey& t, std::istream& in) { t.load(ctx, in); }),
        objectCase<PublicKey>("publickey", {&e.pk}, &e.pk,
                              [&ctx](PublicKey& t, std::istream& in) { t.load(ctx, in); }),
        objectCase<RelinKeys>("relinkeys", {&e.rk}, &e.rk,
                              [&ctx](RelinKeys& t, std::istream& in) { t.load(ctx, in); }),
        objectCase<GaloisKeys>("galoiskeys", {&e.gk}, &e.gk,
                               [&ctx](GaloisKeys& t, std::istream& in) { t.load(ctx, in); }),
        // The bootstrapping set-up of a crypto context, loaded into a copy of the context.
        FuzzCase{"bootstrap-setup",
                 [] {
                   return std::vector<std::string>{
                       savedBytes([](std::ostream& o) { bootstrappable().cc->SaveBootstrapSetup(o); })};
                 },
                 [](const std::string& body) {
                   fhe::CryptoContextImpl target = *bootstrappable().cc;
                   keepsTargetOnRefusal(
                       "bootstrap-setup", body, [&](std::ostream& o) { target.SaveBootstrapSetup(o); },
                       [&](std::istream& in) { target.LoadBootstrapSetup(in); });
                 }},
        // The bootstrapping keys: read and checked; the process-wide keys of the tag stay as they were.
        FuzzCase{"bootstrap-keys",
                 [] {
                   const Bootstrappable& b = bootstrappable();
                   return std::vector<std::string>{savedBytes(
                       [&](std::ostream& o) { b.cc->SerializeBootstrapKeys(o, b.keys.secretKey->GetKeyTag()); })};
                 },
                 [](const std::string& body) {
                   const Bootstrappable& b = bootstrappable();
                   const std::string tag = b.keys.secretKey->GetKeyTag();
                   keepsTargetOnRefusal(
                       "bootstrap-keys", body, [&](std::ostream& o) { b.cc->SerializeBootstrapKeys(o, tag); },
                       [&](std::istream& in) { b.cc->DeserializeBootstrapKeys(in); });
                 }},
    };
  }();
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
