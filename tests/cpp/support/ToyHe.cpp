/*
 * Evaluates w * x² + b on encrypted tile tensors and logs training calls in place of training. The
 * weights live in one of two pairs, cw with cb when encrypted or pw with pb when only encoded, and
 * whichever pair is non-null selects the path in prediction, tile counting, decoding and saving.
 * So init or loadImpl has to supply the weights before those run. Chain indexes are all derived
 * from the profile's base, one level lower for each multiplication.
 */
#include "support/ToyHe.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "support/WeightedSquarePlain.h"

namespace kestrova {

const std::string ToyHe::MODE_NAME = "toy";
const std::string ToyHe::FLAT_MODE = "toy_flat";

namespace {

// Initialising this constant performs the registration as the program loads; nothing reads it,
// hence maybe_unused.
[[maybe_unused]] const bool toyHeRegistered = ToyHe::registerLoader();

// The tensor [1, rows, cols] of a weight matrix.
DoubleTensor asBatchOfOne(const DoubleTensor& m)
{
  // The leading 1 gives the weights the rank of the inputs, so the profile's three-dimensional
  // layout applies to both.
  DoubleTensor res({1, m.getDimSize(0), m.getDimSize(1)});
  for (int r = 0; r < m.getDimSize(0); ++r)
    for (int c = 0; c < m.getDimSize(1); ++c)
      res.at(0, r, c) = m.at(r, c);
  return res;
}

} // namespace

bool ToyHe::registerLoader()
{
  // The static local runs the lambda once even with concurrent callers, and the lookup avoids
  // registering a name that is already in the map.
  static const bool registered = [] {
    if (Saveable::getRegisteredSaveableMap().count("ToyHe") == 0)
      Saveable::internalRegisterSaveable("ToyHe", Saveable::makeFactory<ToyHe>());
    return true;
  }();
  return registered;
}

ToyHe::ToyHe(const HeContext& he) : HeModel(he) {}

ToyHe::~ToyHe() = default;

void ToyHe::init(const PlainModel& plain,
                 const HeProfile& profile,
                 const PlainInputs& /*inputs*/)
{
  // A cast to a reference throws std::bad_cast for any other kind of plain model.
  const auto& ws = dynamic_cast<const WeightedSquarePlain&>(plain);
  extraDepth = ws.extraDepth;
  const int base = profile.getBaseChainIndex();
  // Duplicating the batch dimension repeats the single set of weights across a tile's batch slots,
  // so one weight tile serves all samples there.
  const TTShape weightShape = profile.getTileLayout().getWithDuplicatedDim(0);
  const TTEncoder enc(getHeContext());
  const DoubleTensor w = asBatchOfOne(ws.getWeights());
  const DoubleTensor b = asBatchOfOne(ws.getBias());
  // The indexes match the order of work in predictImpl: with base 5, w sits at 4 to meet the
  // square of x and b at 3 to meet the product.
  if (profile.getIsModelEncrypted()) {
    cw = std::make_shared<CTileTensor>(getHeContext());
    cb = std::make_shared<CTileTensor>(getHeContext());
    enc.encodeEncrypt(*cw, weightShape, w, base - 1);
    enc.encodeEncrypt(*cb, weightShape, b, base - 2);
  } else {
    pw = std::make_shared<PTileTensor>(getHeContext());
    pb = std::make_shared<PTileTensor>(getHeContext());
    enc.encode(*pw, weightShape, w, base - 1);
    enc.encode(*pb, weightShape, b, base - 2);
  }
  if (dropInputBatchDim)
    for (HeTensorMetadata& m : mutableInputsHeTensorMetadata())
      m.plainShape.setBatchDim(std::nullopt);
  // The output is declared in predict mode only. Its sample count stays open (-1), and with base 5
  // and extraDepth 1 its chain index is 5 - 2 - 1 = 2.
  if (!plain.isFitMode()) {
    HeTensorMetadata out;
    out.plainShape = PlainShape({-1, ws.getRows(), ws.getCols()}, 0);
    out.ttShape = profile.getTileLayout();
    out.fillOrigSizesFromPlain();
    out.chainIndex = base - 2 - extraDepth;
    mutableOutputsHeTensorMetadata() = {out};
    if (twoOutputs)
      mutableOutputsHeTensorMetadata().push_back(out);
  }
}

std::vector<ModelMode> ToyHe::getModelModes(const PlainModel& plain) const
{
  ModelMode m;
  m.name = MODE_NAME;
  m.tileDims = 3;
  m.inputsBatchDim = 0;
  m.outputsBatchDim = 0;
  // The pointer cast gives null for another model type, which then gets the basic mode alone where
  // init would throw.
  const auto* ws = dynamic_cast<const WeightedSquarePlain*>(&plain);
  if (ws == nullptr || !ws->secondMode)
    return {m};
  ModelMode flat = m;
  flat.name = FLAT_MODE;
  flat.degenerateDims = {1};
  flat.minNumSlots = 1000;
  return {m, flat};
}

std::map<int, int> ToyHe::getUsedTiles() const
{
  std::map<int, int> res;
  const int base = getBaseChainIndex();
  // The encoded pair is read whenever the encrypted one is null, so one of them must be set.
  const TTShape& ws = cw ? cw->getShape() : pw->getShape();
  const TTShape& bs = cb ? cb->getShape() : pb->getShape();
  res[base - 1] += ws.getNumUsedTiles();
  res[base - 2] += bs.getNumUsedTiles();
  return res;
}

HeModel::COutputs ToyHe::predictImpl(const CInputs& inputs) const
{
  // Recorded before any computation, so a prediction that is later aborted still leaves its entry.
  predictInputChainIndexes.push_back(inputs.at(0)->getChainIndex());
  auto y = std::make_shared<CTileTensor>(inputs.at(0)->getSquare());
  if (cw) {
    y->multiply(*cw);
    y->add(*cb);
  } else {
    y->multiplyPlain(*pw);
    y->addPlain(*pb);
  }
  // Multiplying by 1.0 keeps the values but spends a level. The flag is read after each
  // multiplication, so an abort takes effect between two of them; with extraDepth 0 it is not read
  // here.
  for (int i = 0; i < extraDepth; ++i) {
    y->multiplyScalar(1.0);
    if (getHeContext().wasAbortFlagRaised())
      throw HeModelAbort();
  }
  // The second output is a separate tensor object built from y, not another pointer to the same
  // one.
  if (twoOutputs)
    return {y, std::make_shared<CTileTensor>(*y)};
  return {y};
}

void ToyHe::fitImpl(const CInputs& inputs,
                    const std::shared_ptr<TrainingSetMetadata>& /*metadata*/)
{
  calls.push_back("fitImpl:" +
                  std::to_string(inputs.at(0)->getShape().getDim(0).getOriginalSize()));
}

void ToyHe::fitBatchEnd()
{
  calls.push_back("fitBatchEnd");
}

void ToyHe::fitEnd()
{
  calls.push_back("fitEnd");
}

std::shared_ptr<PlainModel> ToyHe::getPlainModel() const
{
  // This twin has the default 2 by 3 size and no weights yet; decryptDecode returns one that is
  // initialised.
  return std::make_shared<WeightedSquarePlain>();
}

std::shared_ptr<PlainModel> ToyHe::decryptDecode() const
{
  // Testing w is enough, because init and loadImpl set w and b together.
  if (!cw && !pw)
    throw std::runtime_error("ToyHe::decryptDecode - the model holds no weights");
  const TTEncoder enc(getHeContext());
  const DoubleTensor w = cw ? enc.decryptDecodeDouble(*cw) : enc.decodeDouble(*pw);
  const DoubleTensor b = cb ? enc.decryptDecodeDouble(*cb) : enc.decodeDouble(*pb);
  const int rows = w.getDimSize(1);
  const int cols = w.getDimSize(2);
  // The order is the one doInit expects, all of w and then all of b by rows: for 2 by 3, w(1, 0)
  // lands at 3 and b(0, 0) at 6.
  std::vector<double> phi;
  for (const DoubleTensor* t : {&w, &b})
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        phi.push_back(t->at(0, r, c));
  PlainModelHyperParams hp;
  hp.setPhi(phi);
  // The size has to go to the constructor, since init checks the length of phi against it.
  auto plain = std::make_shared<WeightedSquarePlain>("WeightedSquarePlain", rows, cols);
  plain->init(hp, {}, {});
  return plain;
}

void ToyHe::saveImpl(std::ostream& out) const
{
  HeModel::saveImpl(out);
  // loadImpl reads in this same order: both flags first, then w before b. A change here needs the
  // same change there.
  BinIoUtils::writeBool(out, cw != nullptr);
  BinIoUtils::writeBool(out, pw != nullptr);
  if (cw) {
    cw->save(out);
    cb->save(out);
  }
  if (pw) {
    pw->save(out);
    pb->save(out);
  }
}

void ToyHe::loadImpl(std::istream& in)
{
  HeModel::loadImpl(in);
  try {
    const bool encrypted = BinIoUtils::readBool(in);
    const bool encoded = BinIoUtils::readBool(in);
    // Loading into locals keeps the current weights intact if a read throws halfway; the handler
    // then drops the base part loaded above and passes the exception on.
    std::shared_ptr<CTileTensor> newCw, newCb;
    std::shared_ptr<PTileTensor> newPw, newPb;
    if (encrypted) {
      newCw = std::make_shared<CTileTensor>(getHeContext());
      newCb = std::make_shared<CTileTensor>(getHeContext());
      newCw->load(in);
      newCb->load(in);
    }
    if (encoded) {
      newPw = std::make_shared<PTileTensor>(getHeContext());
      newPb = std::make_shared<PTileTensor>(getHeContext());
      newPw->load(in);
      newPb->load(in);
    }
    // All four are assigned, nulls included, so a pair of the other kind from an earlier init does
    // not survive and win the selection.
    cw = newCw;
    cb = newCb;
    pw = newPw;
    pb = newPb;
  } catch (...) {
    discardLoadedBase();
    throw;
  }
}

} // namespace kestrova
