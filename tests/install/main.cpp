#include <kestrova/kestrova.h>

#include <iostream>

int main()
{
  kestrova::KestrovaVersion v(1, 5, 5, 4);
  std::cout << v.getVersionStr() << std::endl;
  return v.getVersionStr() == "1.5.5.4" ? 0 : 1;
}
