#include <iostream>
int main() { std::cout << "Kestrova quickstart" << std::endl; return 0; }
