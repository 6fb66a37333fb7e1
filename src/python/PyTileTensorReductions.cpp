// Multiply-and-sum, sums and products over dimensions and matrix products of
// tile tensors in Python.

#include "python/PyTileTensorReductions.h"

#include "python/PyStl.h"

#include <string>
#include <vector>

#include "math/PTileTensor.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

namespace {

using Dims = std::vector<int>;

// Joins the lines of one docstring through tileTensorMethodDoc, so the methods registered here
// share one layout. The result is a temporary: it lives until the end of the full expression, long
// enough for pybind11 to copy the text during def. A c_str() pointer kept beyond that statement
// would dangle.
std::string doc(const Lines& lines)
{
  return tileTensorMethodDoc(lines);
}

// An in-place operation over one dimension (Arg int) or several (Arg a
// list of ints), registered under the keyword name arg.
template <typename Arg>
void defDimOp(PyCTileTensorClass& c,
              const char* name,
              void (CTileTensor::*op)(Arg),
              const char* arg,
              const Lines& lines)
{
  // op is captured by value, so the stored callable does not depend on this function's frame.
  // Registering the same name twice adds an overload rather than replacing the first: dim=1 then
  // reaches the int form and dim=[0, 2] the list form. The lambda returns nothing, so Python gets
  // None and there is no new tensor whose context must be kept.
  c.def(
      name,
      [op](CTileTensor& self, Arg dims) { (self.*op)(dims); },
      py::arg(arg), doc(lines).c_str());
}

// The copying twin of an operation over one dimension.
void defDimCopy(PyCTileTensorClass& c,
                const char* name,
                CTileTensor (CTileTensor::*op)(int) const,
                const Lines& lines)
{
  // The parameter type of op is fixed, so the address of an overloaded method resolves to its
  // const int form. The result is returned by value and moved into a new Python object.
  // keep_context_alive takes 0, the return value in pybind11's numbering. The rtype line is added
  // here, so callers pass only the description and the param lines.
  c.def(
      name, [op](const CTileTensor& self, int dim) { return (self.*op)(dim); },
      py::arg("dim"), keep_context_alive<0>(),
      doc(lines + Lines{":rtype: CTileTensor"}).c_str());
}

// Shared by both multiply_and_sum overloads. Adjacent literals without a comma join into one
// docstring line, so a lost or added comma changes the line breaks. The empty last entry separates
// the text from the param lines appended after it. In numbers, [1,2,3] and [4,5,6] multiply to
// [4,10,18], and summing over dim 0 gives 32.
const Lines kMultiplyAndSumUsage = {
    "Multiplies this and other element-wise, then sums over the given "
    "dimension(s).",
    "Examples: two vectors of the same length summed over dim 0 give their "
    "inner product;",
    "a matrix [a/t1,b/t2] and a vector [a/t1,*/t2] summed over dim 0 give "
    "the matrix-vector",
    "product (and [*/t1,b/t2] summed over dim 1 the vector-matrix one);",
    "matrix products use a third dimension of tile size t3, summed over dim "
    "0 or 1.",
    ""};

} // namespace

void bindTileTensorMultiplyAndSum(PyTileTensorClass& c)
{
  // self is a plain TileTensor reference, so encoded and encrypted left operands both fit, while
  // other must be a CTileTensor. The keyword differs between the overloads, dim for an int and
  // dims for a list, and mixing them up raises TypeError.
  c.def(
       "get_multiply_and_sum",
       [](const TileTensor& self, const CTileTensor& other, int dim) {
         // The type of the last argument selects the C++ overload; the bare address of
         // getMultiplyAndSum would not say which one is meant.
         return self.getMultiplyAndSum(other, dim);
       },
       py::arg("other"), py::arg("dim"), keep_context_alive<0>(),
       doc(Lines{"Returns the element-wise product and summation over a "
                 "dimension.",
                 "See also CTileTensor::multiplyAndSum.", ""} +
           param("other", "The other operand.", "CTileTensor") +
           param("dim", "Dimension to sum over.", "int") +
           Lines{":rtype: CTileTensor"})
           .c_str())
      .def(
          "get_multiply_and_sum",
          [](const TileTensor& self, const CTileTensor& other,
             const Dims& dims) { return self.getMultiplyAndSum(other, dims); },
          py::arg("other"), py::arg("dims"), keep_context_alive<0>(),
          doc(Lines{"Returns the element-wise product and summation over "
                    "dimensions.",
                    "See also CTileTensor::multiplyAndSum.", ""} +
              param("other", "The other operand.", "CTileTensor") +
              param("dims", "Dimensions to sum over.", "vector<int>") +
              Lines{":rtype: CTileTensor"})
              .c_str())
      .def(
          "multiply_and_sum_to",
          [](const TileTensor& self, CTileTensor& other, int dim) {
            // The direction is reversed here: self is const and the result is written into other.
            // pybind11 binds other to the C++ object inside the caller's Python tensor, so the
            // change is visible there.
            self.multiplyAndSumTo(other, dim);
          },
          py::arg("other"), py::arg("dim"),
          doc(Lines{"Equivalent to other.multiplyAndSum(*this, dim)", ""} +
              param("other", "The tensor to change in place.",
                    "CTileTensor") +
              param("dim", "Dimension to sum over.", "int"))
              .c_str())
      .def(
          "multiply_and_sum_to",
          [](const TileTensor& self, CTileTensor& other, const Dims& dims) {
            self.multiplyAndSumTo(other, dims);
          },
          py::arg("other"), py::arg("dims"),
          doc(Lines{"Equivalent to other.multiplyAndSum(*this, dims)", ""} +
              param("other", "The tensor to change in place.",
                    "CTileTensor") +
              param("dims", "Dimensions to sum over.", "vector<int>"))
              .c_str());
}

void bindCTileTensorMultiplyAndSum(PyCTileTensorClass& c)
{
  // The four registrations change self and return None. The keyword is sum_dim for an int as well
  // as for a list, so the type of the value alone selects the overload: sum_dim=0 the first,
  // sum_dim=[0, 1] the second.
  c.def(
       "multiply_and_sum",
       [](CTileTensor& self, const CTileTensor& other, int sumDim) {
         // self holds the left operand on entry and the summed product afterwards; a caller that
         // still needs the operand uses get_multiply_and_sum.
         self.multiplyAndSum(other, sumDim);
       },
       py::arg("other"), py::arg("sum_dim"),
       doc(kMultiplyAndSumUsage +
           param("other", "Other encrypted tile tensor.", "CTileTensor") +
           param("sum_dim", "Dimension to sum over.", "int"))
           .c_str())
      .def(
          "multiply_and_sum",
          [](CTileTensor& self, const CTileTensor& other, const Dims& dims) {
            self.multiplyAndSum(other, dims);
          },
          py::arg("other"), py::arg("sum_dim"),
          doc(kMultiplyAndSumUsage +
              param("other", "Other encrypted tile tensor.", "CTileTensor") +
              param("sum_dim", "Dimensions to sum over.", "vector<int>"))
              .c_str())
      .def(
          "multiply_plain_and_sum",
          [](CTileTensor& self, const PTileTensor& other, int sumDim) {
            // The encoded operand has its own method name: multiply_and_sum declares other as a
            // CTileTensor, so a PTileTensor has to come through here.
            self.multiplyPlainAndSum(other, sumDim);
          },
          py::arg("other"), py::arg("sum_dim"),
          doc(Lines{"Multiplies element-wise, then sums over the dimension.",
                    "See CTileTensor::multiplyAndSum for usage examples.",
                    ""} +
              param("other", "Other encoded tile tensor.", "PTileTensor") +
              param("sum_dim", "Dimension to sum over.", "int"))
              .c_str())
      .def(
          "multiply_plain_and_sum",
          [](CTileTensor& self, const PTileTensor& other, const Dims& dims) {
            self.multiplyPlainAndSum(other, dims);
          },
          py::arg("other"), py::arg("sum_dim"),
          doc(Lines{"Multiplies element-wise, then sums over the dimensions.",
                    "See CTileTensor::multiplyAndSum for usage examples.",
                    ""} +
              param("other", "Other encoded tile tensor.", "PTileTensor") +
              param("sum_dim", "Dimensions to sum over.", "vector<int>"))
              .c_str());
}

void bindCTileTensorReductions(PyCTileTensorClass& c)
{
  // sumOverDim is overloaded, and the explicit template argument decides which overload the
  // address refers to. Without it the address would be ambiguous.
  defDimOp<int>(c, "sum_over_dim", &CTileTensor::sumOverDim, "dim",
                Lines{"Sums over a dimension.", ""} +
                    param("dim", "The dimension to sum over.", "int"));
  defDimOp<const Dims&>(
      c, "sum_over_dim", &CTileTensor::sumOverDim, "dim",
      Lines{"Sums over a dimension.", ""} +
          param("dim", "The dimensions to sum over.", "vector<int>"));
  // Registered for a single dimension only, so a list raises TypeError, unlike with the sums
  // around it.
  defDimOp<int>(c, "multiply_over_dim", &CTileTensor::multiplyOverDim, "dim",
                Lines{"Multiplies over a dimension.", ""} +
                    param("dim", "The dimension to multiply over.", "int"));
  defDimOp<int>(c, "sum_tiles_over_dim", &CTileTensor::sumTilesOverDim, "dim",
                Lines{"Sums tile over a dimension.", ""} +
                    param("dim", "The dimension to sum over.", "int"));
  defDimOp<const Dims&>(
      c, "sum_tiles_over_dim", &CTileTensor::sumTilesOverDim, "dim",
      Lines{"Sums tile over a dimension.", ""} +
          param("dim", "The dimensions to sum over.", "vector<int>"));
  defDimOp<int>(
      c, "sum_in_tiles_over_dim", &CTileTensor::sumInTilesOverDim, "dim",
      Lines{"Sums inside tiles over a dimension.", ""} +
          param("dim", "The dimension to sum inside tiles over it.", "int"));
  // This C++ overload takes its list by value, so Arg is Dims and not const Dims&: a pointer to
  // member must match the declared parameter type exactly, and neither form converts to the other.
  defDimOp<Dims>(
      c, "sum_in_tiles_over_dim", &CTileTensor::sumInTilesOverDim, "dim",
      Lines{"Sums inside tiles over a dimension.", ""} +
          param("dim", "The dimension to sum inside tiles over it.",
                "vector<int>"));
  // Also limited to one int. It sums nothing but fits the same helper, which asks only for one
  // argument and no result.
  defDimOp<int>(c, "duplicate_over_dim", &CTileTensor::duplicateOverDim,
                "dim",
                Lines{"Cause a dimension to become duplicated", ""} +
                    param("dim", "The dimension to duplicate.", "int"));
}

void bindCTileTensorProductCopies(PyCTileTensorClass& c)
{
  c.def(
       "get_matrix_multiplication",
       [](const CTileTensor& self, const TileTensor& other, int sumDim) {
         return self.getMatrixMultiplication(other, sumDim);
       },
       py::arg("other"), py::arg("sum_dim"), keep_context_alive<0>(),
       doc(Lines{"Computes a matrix-vector multiplication with other.",
                 "Without diagonalization it calls get_multiply_and_sum.",
                 "For diagonalization, for example: other is [(d)16/t1,6/t2,"
                 "1/t3], this is [16/t1*t2,1/t3],",
                 "and the result is [*/t1,6/t2,1/t3]. Constraints:",
                 "- other should be diagonalized",
                 "- this should not be diagonalized",
                 "- this tile size 0 should equal other's tileSize0 times "
                 "tileSize1",
                 "- this original size 0 should equal other original size 0",
                 "- this dims 1..end should be identical to other dims "
                 "2..end.",
                 "(will be extended to support comptability)",
                 "- sumDim must be 0",
                 "",
                 ":param other: The matrix operand.",
                 ":param sum_dim: The dimension to sum over.",
                 ":rtype: CTileTensor"})
           .c_str())
      .def(
          "get_multiply_and_sum",
          [](const CTileTensor& self, const CTileTensor& other, int sumDim) {
            // pybind11 does not chain a method to the overloads of a parent class, so this pair
            // hides the one inherited from TileTensor. On a CTileTensor the keyword is therefore
            // sum_dim, while a PTileTensor still uses the inherited dim and dims.
            return self.getMultiplyAndSum(other, sumDim);
          },
          py::arg("other"), py::arg("sum_dim"), keep_context_alive<0>(),
          doc(Lines{"Returns the result of element-wise multiplication and "
                    "summation.",
                    "See CTileTensor::multiplyAndSum for usage", ""} +
              param("other", "Other encoded tile tensor.", "CTileTensor") +
              param("sum_dim", "Dimension to sum over.", "int") +
              Lines{":rtype: CTileTensor"})
              .c_str())
      .def(
          "get_multiply_and_sum",
          [](const CTileTensor& self, const CTileTensor& other,
             const Dims& dims) { return self.getMultiplyAndSum(other, dims); },
          py::arg("other"), py::arg("sum_dim"), keep_context_alive<0>(),
          doc(Lines{"Returns the result of element-wise multiplication and "
                    "summation.",
                    "See CTileTensor::multiplyAndSum for usage", ""} +
              param("other", "Other encoded tile tensor.", "CTileTensor") +
              param("sum_dim", "Dimensions to sum over.", "vector<int>") +
              Lines{":rtype: CTileTensor"})
              .c_str())
      .def(
          "get_multiply_plain_and_sum",
          [](const CTileTensor& self, const PTileTensor& other, int sumDim) {
            // The copying form for an encoded operand takes one int only. For a list of
            // dimensions, copy the tensor and call multiply_plain_and_sum on the copy.
            return self.getMultiplyPlainAndSum(other, sumDim);
          },
          py::arg("other"), py::arg("sum_dim"), keep_context_alive<0>(),
          doc(Lines{"Returns the result of element-wise multiplication and "
                    "summation.",
                    "See CTileTensor::multiplyAndSum for usage", ""} +
              param("other", "Other encoded tile tensor.", "PTileTensor") +
              param("sum_dim", "Dimension to sum over.", "int") +
              Lines{":rtype: CTileTensor"})
              .c_str());
}

void bindCTileTensorReductionCopies(PyCTileTensorClass& c)
{
  // Each copying reduction here takes one int, while the in-place sums also accept lists.
  // multiply_over_dim has no twin in this group.
  defDimCopy(c, "get_sum_over_dim", &CTileTensor::getSumOverDim,
             Lines{"Returns the result of summing over the specified "
                   "dimension.",
                   ""} +
                 param("dim", "The dimension to sum over.", "int"));
  defDimCopy(c, "get_sum_tiles_over_dim", &CTileTensor::getSumTilesOverDim,
             Lines{"Returns the result of summing  tiles over the specified",
                   "dimension.", ""} +
                 param("dim", "The dimension to sum over.", "int"));
  defDimCopy(c, "get_sum_in_tiles_over_dim",
             &CTileTensor::getSumInTilesOverDim,
             Lines{"Returns the result of summing inside the tiles over the "
                   "specified",
                   "dimension.", ""} +
                 param("dim", "The dimension to sum over.", "int"));
  defDimCopy(c, "get_duplicate_over_dim", &CTileTensor::getDuplicateOverDim,
             Lines{"Returns the result of duplicating the specified "
                   "dimension.",
                   ""} +
                 param("dim", "The dimension to duplicate.", "int"));
}

} // namespace python
} // namespace kestrova
