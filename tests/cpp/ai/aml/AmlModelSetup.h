#ifndef KESTROVA_TESTS_AI_AML_AMLMODELSETUP_H_
#define KESTROVA_TESTS_AI_AML_AMLMODELSETUP_H_

// What the tests of the encrypted AML model share: a mockup context of 64 slots (tiles of 8 by 8), its
// profile, the plain model of two parties and the fit of their risks.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlFixtures.h"
#include "ai/aml/AmlPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"

namespace kestrova::amlfixtures {


inline std::shared_ptr<MockupContext> amlMockup(int slots = 64)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, 8, 40, 20));
  return he;
}

inline HeProfile amlProfile(const HeContext& he)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({8, 8, 1}), "Default", 2, true,
                                  false, NONE, he.getContextFileHeaderCode());
}

// The plain model in fit mode of two parties (two batches of one sample), with or without the fixture's
// transfers.
inline std::shared_ptr<AmlPlain> amlPlain(int iterations, bool withTransfers = true, int epochs = 1)
{
  auto plain = std::make_shared<AmlPlain>();
  if (withTransfers)
    plain->init(amlfixtures::hyperParams(iterations, 2, epochs), {amlfixtures::stream("transactions.csv")},
                {"transactions.csv"});
  else
    plain->init(amlfixtures::hyperParams(iterations, 2, epochs), {}, {});
  return plain;
}

inline std::shared_ptr<Aml> initModel(const HeContext& he, const AmlPlain& plain)
{
  auto model = std::make_shared<Aml>(he);
  model->encodeEncrypt(plain, amlProfile(he));
  return model;
}

// Encrypts the two parties' risks, one batch each, and fits the model.
inline void fitParties(Aml& model, const std::shared_ptr<DoubleTensor>& risks)
{
  ModelIoEncoder io(model);
  EncryptedData data(model.getHeContext());
  io.encodeEncrypt(data, {risks});
  ASSERT_EQ(data.getNumBatches(), 2u);
  model.fit(data, nullptr);
}

inline std::shared_ptr<AmlPlain> decrypted(const Aml& model)
{
  auto res = std::dynamic_pointer_cast<AmlPlain>(model.decryptDecode());
  EXPECT_NE(res, nullptr);
  return res;
}

inline std::string savedAml(const Aml& model)
{
  std::ostringstream out;
  model.save(out);
  return out.str();
}


} // namespace kestrova::amlfixtures

#endif // KESTROVA_TESTS_AI_AML_AMLMODELSETUP_H_
