// The classic models from Python: k-means with the Hamming clustering utility, ARIMA and the
// anti-money-laundering model, each as an encrypted and a plain class; everything but their constructors
// (and the k-means centroids) comes from the PlainModel and HeModel classes.

#include <memory>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansOpt.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/HeContext.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyModelConstructors.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

// Registers k-means, ARIMA and anti-money-laundering models, each as an encrypted class below
// HeModel and a plain class below PlainModel, plus a standalone Hamming clustering utility. Both
// bases must be registered beforehand. The encrypted classes get their constructors from the
// shared bindHeModelConstructors, while the plain ones start empty. Most behaviour is inherited,
// so little beyond construction is bound here.
void bindKMeans(py::module_& m)
{
  py::class_<KMeans, HeModel, std::shared_ptr<KMeans>> kmeans(
      m, "KMeans", "An encrypted k-means model that supports calculating the distances from all means.");
  // The class object is kept in a named variable because this helper adds the constructors to it
  // after registration.
  bindHeModelConstructors(kmeans, "A constructor from an HeContext; constructs an empty object.");

  // Centroids arrive as a numpy matrix and are converted to a DoubleTensor before the model sees
  // them. For 3 centres with 4 features the shape is [3, 4], one centre per row.
  py::class_<KMeansPlain, PlainModel, std::shared_ptr<KMeansPlain>>(
      m, "KMeansPlain", "The plaintext representation of a k-means model.")
      .def(py::init<>())
      .def(
          "set_centroids",
          [](KMeansPlain& self, const DoubleArray& c) { self.setCentroids(numpyToDoubleTensor(c)); },
          py::arg("c"),
          methodDocstring(R"doc(Sets the centroids.

:param c: A matrix of shape [num_centers, num_features] whose i-th row is the i-th
    centroid.
:type c: numpy.ndarray[numpy.float64]
)doc").c_str());
}

// Neither class adds methods of its own: the plain one gets an empty constructor, the encrypted
// one the shared HeModel constructors.
void bindArima(py::module_& m)
{
  py::class_<ArimaPlain, PlainModel, std::shared_ptr<ArimaPlain>>(m, "ArimaPlain",
                                                                 "A class representing a plaintext ARIMA model.")
      .def(py::init<>());
  py::class_<Arima, HeModel, std::shared_ptr<Arima>> arima(
      m, "Arima", "An FHE implementation of an Arima(1,1,1) time-series prediction model.");
  bindHeModelConstructors(arima, "A constructor taking an HeContext.");
}

// Follows the same pattern as the ARIMA pair. The order of the two classes does not matter, since
// neither is a base of the other.
void bindAml(py::module_& m)
{
  py::class_<Aml, HeModel, std::shared_ptr<Aml>> aml(
      m, "Aml", "An encrypted anti-money-laundering model that supports training.");
  bindHeModelConstructors(aml, "A constructor from an HeContext; constructs an empty object.");
  py::class_<AmlPlain, PlainModel, std::shared_ptr<AmlPlain>>(m, "AmlPlain",
                                                             "A plaintext representation of an AML model.")
      .def(py::init<>());
}

// KMeansOpt has no model base class, so it inherits none of the PlainModel methods, and
// kmeans_hamming is static and needs no instance. The temporary docstrings are fine as c_str()
// arguments because pybind11 copies the text while .def runs.
void bindKMeansOpt(py::module_& m)
{
  py::class_<KMeansOpt, std::unique_ptr<KMeansOpt>>(
      m, "KMeansOpt", "A custom plaintext k-means implementation with a tile-shape-aware distance function.")
      .def(py::init<>(), methodDocstring(EMPTY_MODEL_DOC).c_str())
      .def_static(
          "kmeans_hamming",
          [](int nClusters, const DoubleArray& arr, int nRows, int nCols, int maxIter, int groupSize,
             int patience) {
            // float64 first, then rounded to float32 as numpy's forced cast rounds (to nearest), in one pass:
            // a value too small for float32 becomes 0, a zero bit.
            std::vector<float> data(static_cast<size_t>(arr.size()));
            // The pointer belongs to arr and is read as one flat run of arr.size() values, so the
            // loop relies on the array being contiguous. The array's own shape is not used: 6
            // values with n_rows 2 and n_cols 3 are read as two rows of three.
            const double* values = arr.data();
            // For example, 0.5 stays nonzero and counts as 1, while 1e-50 rounds to 0 and counts
            // as 0.
            for (size_t i = 0; i < data.size(); ++i)
              data[i] = static_cast<float>(values[i]);
            // Both vectors start empty and are output arguments that kmeansHamming fills.
            std::vector<int> labels, sizes;
            KMeansOpt::kmeansHamming(nClusters, data, nRows, nCols, maxIter, groupSize, patience, labels, sizes);
            // pybind11 turns the std::tuple into a Python tuple, labels first and sizes second;
            // callers unpack it in that order.
            return std::make_tuple(intVectorToNumpy(labels), intVectorToNumpy(sizes));
          },
          py::arg("n_clusters"), py::arg("arr"), py::arg("n_rows"), py::arg("n_cols"), py::arg("max_iter"),
          py::arg("group_size"), py::arg("patience"),
          methodDocstring(R"doc(Performs k-means clustering of the data set arr of shape (n_rows, n_cols) with a
custom Hamming-based distance.

Each value is taken as a bit (nonzero counts as 1).

:param n_clusters: The number of clusters.
:type n_clusters: int
:param arr: The data set, n_rows x n_cols values.
:type arr: numpy.ndarray[numpy.float64]
:param n_rows: The number of rows.
:type n_rows: int
:param n_cols: The number of columns.
:type n_cols: int
:param max_iter: The maximal number of iterations.
:type max_iter: int
:param group_size: The size of the groups over which a Hamming weight is computed.
:type group_size: int
:param patience: A positive value stops early after that many iterations without a
    change of the cluster labels; 0 disables early stopping.
:type patience: int
:return: The cluster labels and the cluster sizes, n_rows entries each.
:rtype: Tuple[numpy.ndarray[numpy.int32], numpy.ndarray[numpy.int32]]
:raises ValueError: If arr holds fewer than n_rows * n_cols values, or an argument is
    out of range.
)doc").c_str());
}

} // namespace python
} // namespace kestrova
