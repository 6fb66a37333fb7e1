#include <kestrova/kestrova.h>

#include <unistd.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

int main()
{
  kestrova::KestrovaVersion v(1, 5, 5, 4);
  std::cout << v.getVersionStr() << std::endl;
  if (v.getVersionStr() != "1.5.5.4")
    return 1;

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
  std::cout << "Lattigo: " << y.at(0) << std::endl;
  return std::abs(y.at(0) - 0.0625) < 1e-4 ? 0 : 1;
}
