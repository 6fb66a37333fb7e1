/*
 * Pins how a Device prints, converts to and from a std::pair, and sorts.
 */
#include "hebase/Device.h"

#include <gtest/gtest.h>

#include <utility>

using namespace kestrova;

TEST(DeviceTest, namesAndPairBehaviour)
{
  const Device def;
  EXPECT_EQ(def.first, DEVICE_CPU);
  EXPECT_EQ(def.second, 0);
  EXPECT_EQ(def.toString(), "CPU0");
  EXPECT_EQ(Device(DEVICE_GPU, 1).toString(), "GPU1");
  EXPECT_EQ(Device(DEVICE_CPU, 12).toString(), "CPU12");
  // A type value cast from 7 still prints with the GPU prefix.
  EXPECT_EQ(Device(static_cast<DeviceType>(7), 3).toString(), "GPU3");

  const std::pair<DeviceType, int32_t> p(DEVICE_GPU, 2);
  const Device fromPair = p;
  EXPECT_EQ(fromPair, Device(DEVICE_GPU, 2));
  const std::pair<DeviceType, int32_t> back = fromPair;
  EXPECT_EQ(back, p);
  // Type is compared before id, so CPU 5 sorts ahead of GPU 0.
  EXPECT_TRUE(Device(DEVICE_CPU, 5) < Device(DEVICE_GPU, 0));
  EXPECT_TRUE(Device(DEVICE_GPU, 0) < Device(DEVICE_GPU, 1));
  EXPECT_EQ(sizeof(DeviceType), 4u);
}
