// The sorting network of the module and the tile-tensor function evaluator's
// sorting, partial-sum layer, reshape and Lagrange-basis methods.

#include <memory>
#include <string>
#include <vector>

#include "python/PyStl.h"

#include "math/CTileTensor.h"
#include "math/SortNetwork.h"
#include "math/TTFunctionEvaluator.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

namespace {

// Registers the network that sort_along_dim takes. An object starts empty and is filled in one of
// two ways that combine differently: create_batcher_sort discards what was there, while
// load_from_txt adds to it. Loading two files thus chains their stages, and loading after
// create_batcher_sort extends Batcher's network.
void bindSortNetwork(py::module_& m)
{
  py::class_<SortNetwork> c(
      m, "SortNetwork",
      "A data-independent sorting network: stages of compare-and-exchange gates\n"
      "applied in order, as TTFunctionEvaluator.sort_along_dim uses them.\n");
  // log_n counts doublings, not items: 3 stands for 8 items, for which Batcher's construction has
  // 3 * 4 / 2 = 6 stages. overload_cast is needed because the bare name loadFromTxt does not tell
  // the compiler which overload to bind.
  c.def(py::init<>(), "An empty network (no stages, 0 items).")
      .def("create_batcher_sort", &SortNetwork::createBatcherSort, py::arg("log_n"),
           "Replaces this network by Batcher's odd-even merge sort of 2^log_n items.\n\n"
           ":param log_n: The base-2 logarithm of the number of items; must be\n"
           "    positive.\n"
           ":raises ValueError: when log_n is not positive or too large.\n")
      .def("load_from_txt",
           py::overload_cast<const std::string&>(&SortNetwork::loadFromTxt),
           py::arg("file_name"),
           "Appends the stages read from a text file, one stage per line written\n"
           "as \"dist, ind_1, ..., ind_m\" (1-based positions of the lower element\n"
           "of each gate), and computes the stage masks.\n\n"
           ":param file_name: The file to read.\n"
           ":raises RuntimeError: when the file cannot be opened or a line is not\n"
           "    in this format.\n")
      .def("get_largest_entry", &SortNetwork::getLargestEntry,
           "The number of items the network sorts.")
      .def("get_num_stages", &SortNetwork::getNumStages, "The number of stages.")
      .def(
          "get_stages",
          [](const SortNetwork& self) {
            // Each stage is flattened to a plain list of ints, so SortNetworkStage needs no Python
            // class of its own. An empty network gives an empty list.
            std::vector<std::vector<int>> res;
            for (const SortNetworkStage& s : self.getStages()) {
              // The braces matter: they make a vector with the single element getDist(), where
              // parentheses would make getDist() zeros. A stage with distance 2 and entries 1 and
              // 2 becomes [2, 1, 2].
              std::vector<int> line = {s.getDist()};
              // begin and end come from two separate calls, so getEntries has to return a
              // reference to one container for the range to be valid.
              line.insert(line.end(), s.getEntries().begin(), s.getEntries().end());
              res.push_back(std::move(line));
            }
            return res;
          },
          "The stages as lists [dist, ind_1, ..., ind_m], in order.");
}

} // namespace

// Adds methods to a class object that the caller has already created, so TTFunctionEvaluator
// itself is not registered here. The methods deliver their result through res, which the Python
// caller passes in. The partial-sum layers build on each other: for indicators 1, 0, 1 the layer
// for len 2 has res[0,1] = 1, and the layer for len 3, computed from it and layer one, has
// res[0,2] = 1.
void bindTTFunctionEvaluatorSorting(py::module_& m, py::class_<TTFunctionEvaluator>& c)
{
  // SortNetwork is registered first so that the signature of sort_along_dim shows its Python name.
  bindSortNetwork(m);
  // The default bound of 1.0 suits values that all lie within an interval of length one, such as 0
  // to 1. For values between -5 and 5 the caller has to pass at least 10. g_rep and f_rep have no
  // default and must be given.
  c.def("sort_along_dim", &TTFunctionEvaluator::sortAlongDim, py::arg("res"),
        py::arg("sort_network"), py::arg("dim"), py::arg("g_rep"), py::arg("f_rep"),
        py::arg("max_possible_abs_of_diff") = 1.0,
        methodDocstring("Sorts res along dim in decreasing order with the comparison gates of\n"
        "sort_network.\n\n"
        "max_possible_abs_of_diff bounds the difference of two values of res: it must\n"
        "be a positive finite number, and g_rep and f_rep not negative with at least one\n"
        "positive (ValueError otherwise). A sort that fails leaves res as it was.\n").c_str())
      .def("compute_Lagrange_Basis", &TTFunctionEvaluator::computeLagrangeBasis, py::arg("res"),
           py::arg("src"), py::arg("data"), py::arg("index"),
           methodDocstring("Lagrange basis polynomial over the points data, evaluated at src;\n"
           "1 at the point index, 0 at the others.\n").c_str())
      .def("partial_sums_indicators_get_layer",
           &TTFunctionEvaluator::partialSumsIndicatorsGetLayer, py::arg("res"),
           py::arg("layer_one"), py::arg("prev_layer"), py::arg("len"),
           methodDocstring("res[i,j] = 1 iff indicators[i:i+len] holds exactly j ones; needs\n"
           "len >= 2, the result for len-1 and the layer-one result.\n").c_str())
      .def("partial_sums_indicators_get_layer_one",
           &TTFunctionEvaluator::partialSumsIndicatorsGetLayerOne, py::arg("res"),
           py::arg("indicators"),
           methodDocstring("The layer for len 1, from interleaved binary indicators of shape\n"
           "[1~ / slotCount, n].\n").c_str())
      .def("partial_sums_indicators_get_layer_zero",
           &TTFunctionEvaluator::partialSumsIndicatorsGetLayerZero, py::arg("res"),
           py::arg("indicators"),
           methodDocstring("The zeroth layer: res[i,j] = 1 iff indicators[i:i] contains j ones,\n"
           "from the same kind of indicators.\n").c_str())
      .def("reshape_vector_horizontal_to_vertical",
           &TTFunctionEvaluator::reshapeVectorHorizontalToVertical, py::arg("res"),
           py::arg("src"),
           methodDocstring("From src of shape [n/t, 1] (or [n~/t, 1]) makes res of shape [1/t, n]\n"
           "(or [1~/t, n]) with res[0,i] = src[i,0].\n").c_str());
}

} // namespace python
} // namespace kestrova
