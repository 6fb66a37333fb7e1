#include <kestrova/kestrova.h>
#include <nlohmann/json.hpp>
#include <rlwe/Serialization.h>
// Record linkage needs no OpenSSL header in a user's build: its public headers
// only name OpenSSL's types.
#if defined(OPENSSL_EC_H) || defined(OPENSSL_BN_H) || defined(OPENSSL_EVP_H)
#error "a public header of the library includes an OpenSSL header"
#endif

#include <unistd.h>

#include <cmath>
#include <iostream>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

int main()
{
  kestrova::KestrovaVersion v(1, 5, 5, 4);
  std::cout << v.getVersionStr() << std::endl;
  if (v.getVersionStr() != "1.5.5.4")
    return 1;

  // Commutative encryption: side A by one party, side B by the other, in
  // either order, gives the same point.
  kestrova::er::RecordLinkageConfig rl;
  rl.setRecordsFields({"name"}, "name");
  rl.setNumBandsAndSizeBands(2, 2);
  const kestrova::er::Encryptor a(rl), b(rl);
  const kestrova::er::Hash256 h = kestrova::er::Encryptor::sha256("Ada Lovelace");
  kestrova::er::EcPointPtr pa = a.encryptHashSideA(h), pb = b.encryptHashSideA(h);
  b.encryptPointSideB(pa.get());
  a.encryptPointSideB(pb.get());
  kestrova::er::SerializedPoint ta{}, tb{};
  a.serializePoint(ta, pa.get());
  a.serializePoint(tb, pb.get());
  if (ta != tb)
    return 1;
  std::cout << "Record linkage: commutative" << std::endl;

  // The engine's objects, compressed with zlib and zstd, through the
  // exported engine target (its dependencies come with the package).
  const std::vector<std::uint8_t> body(4096, 7);
  for (auto mode : {kestrova::rlwe::compr_mode_type::zlib, kestrova::rlwe::compr_mode_type::zstd}) {
    std::stringstream s;
    const std::int64_t written = kestrova::rlwe::serialization::writeObject(
        s, kestrova::rlwe::serialization::kPlaintext, body, mode);
    std::int64_t read = 0;
    if (written >= 4096 ||
        kestrova::rlwe::serialization::readObject(s, kestrova::rlwe::serialization::kPlaintext, 1 << 20,
                                                   "bad object", read) != body ||
        read != written)
      return 1;
  }
  std::cout << "Engine: zlib and zstd" << std::endl;

  // The Lattigo bridge, installed beside the library, opens on first use,
  // found even when the library was loaded through a relative path from
  // another directory.
  if (chdir("/") != 0)
    return 1;
  auto he = std::make_shared<kestrova::LattigoContext>();
  he->init(kestrova::HeConfigRequirement::insecure(1024, 2, 40, 5));
  kestrova::Encoder enc(*he);
  std::vector<double> x(he->slotCount(), 0.25);
  kestrova::CTile c(*he);
  enc.encodeEncrypt(c, x);
  c.multiply(c);
  std::vector<double> y = enc.decryptDecodeDouble(c);

  // Statistics take their parameters and give their results as JSON values:
  // the consumer finds nlohmann_json through the library's package.
  kestrova::StatisticsCalculator calc(*he, nlohmann::json::object());
  if (!calc.compute()->decryptDecode().is_null())
    return 1;
  std::cout << "Lattigo: " << y.at(0) << std::endl;
  return std::abs(y.at(0) - 0.0625) < 1e-4 ? 0 : 1;
}
