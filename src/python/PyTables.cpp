// The encrypted database: tables of typed columns encrypted from a CSV file,
// the fields that its queries take and return, and the list type of fields.

#include "python/PyOpaqueVectors.h"

#include <fstream>
#include <ios>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl_bind.h>

#include "db/Field.h"
#include "db/SQLUtils.h"
#include "db/Table.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyStl.h"

namespace kestrova {
namespace python {

namespace {

// A query result crossing to Python: each Field keeps its context's Python object alive.
py::object fieldToPython(Field&& field)
{
  // Must be read before the next line moves the field away. The reference stays usable after the
  // move because it denotes the context, which the field refers to but does not carry with it.
  const HeContext& he = field.getHeContext();
  // Casting an rvalue moves the Field into a new Python-owned object, so its contents are not
  // duplicated on the way out.
  py::object res = py::cast(std::move(field));
  tieToContext(res, he);
  return res;
}

// Counterpart of fieldToPython for results made of several fields. The context is tied once, to
// the list object and not to its separate elements, and it is taken from the first field, so the
// fields of one result are expected to share a single context.
py::object fieldsToPython(std::vector<Field>&& fields)
{
  // front() on an empty vector is undefined behaviour, so a null pointer records that there is no
  // context to tie. This too has to be read before the vector is moved from.
  const HeContext* he = fields.empty() ? nullptr : &fields.front().getHeContext();
  // std::vector<Field> is registered as the type FieldVector, so the vector moves across whole
  // instead of being converted element by element into a Python list.
  py::object res = py::cast(std::move(fields));
  if (he != nullptr)
    tieToContext(res, *he);
  return res;
}

// Indicators are shared with the library: a Python list of the library's own Field objects.
py::list indicatorsToPython(const std::vector<std::shared_ptr<Field>>& indicators)
{
  // A plain Python list, unlike the FieldVector of fieldsToPython, because the elements here are
  // shared pointers and not Field values.
  py::list res;
  for (const auto& f : indicators) {
    // Casting the shared_ptr shares ownership and copies no Field. If that Field already has a
    // Python object, pybind11 returns the same one, so a change made through Python, for example
    // by load_from_buffer, is seen by each holder of the pointer.
    py::object item = py::cast(f);
    // A null pointer becomes None and has no context to ask for, so the tie is skipped.
    if (f)
      tieToContext(item, f->getHeContext());
    // Appended even when it is None, which keeps the list as long as the vector and the positions
    // of the indicators unchanged.
    res.append(item);
  }
  return res;
}

// Parameter text shared by the conditional queries of bindTable. It ends in a line break, so a
// caller can append a further entry such as ":rtype: Field" directly and have it start on its own
// line.
const char* const QUERY_CONDITION_DOC = R"doc(:param field_to_compare: The column on which the condition is applied.
:type field_to_compare: str
:param compare_value: The comparison operand (see create_compare_value).
:type compare_value: Field
:param ct: The comparison.
:type ct: ComparisonType
:raises RuntimeError: If the table was built with inverse_optimisation_on False and ct is not IS_EQUAL.
)doc";

} // namespace

// Registers the field type codes and the Field class, the operand and result of the Table queries.
// A field travels as bytes: save_to_buffer writes it to a string stream, and load_from_buffer
// fills an existing Field from such bytes. The receiving side therefore first makes an empty Field
// from its context and then loads into it. Running this before bindTable lets pybind11 print
// Python names, not C++ ones, in the signatures of the table methods.
void bindField(py::module_& m)
{
  // The values are not exported to the module, so Python reaches them as FieldType.NUM and not as
  // a bare NUM.
  py::enum_<FieldType>(m, "FieldType", "Type of field in an encrypted database (Table).")
      .value("HYBRID_BITWISE", HYBRID_BITWISE)
      .value("NUM", NUM)
      .value("INDICATORS", INDICATORS)
      .value("MASK", MASK);

  // The shared_ptr holder is required by indicatorsToPython and mult_indicators, which pass
  // std::shared_ptr<Field> in both directions. With the default unique_ptr holder those pointers
  // could not share ownership with Python.
  py::class_<Field, std::shared_ptr<Field>>(
      m, "Field",
      R"doc(A value used as input to the encrypted SQL queries of :class:`Table`.

A comparison value is created by :meth:`Table.create_compare_value` and then
passed to a query such as :meth:`Table.count_query`.
)doc")
      .def(
          "save_to_buffer",
          [](const Field& f) {
            // Binary mode states that the content is raw data, in which zero bytes may occur.
            std::ostringstream out(std::ios_base::binary);
            f.save(out);
            // Handed over as bytes and not as str, since a std::string returned directly would be
            // decoded as UTF-8 and arbitrary binary data would fail there.
            return toBytes(out.str());
          },
          methodDocstring(R"doc(Saves the field into a memory buffer and returns it.

:rtype: bytes
)doc").c_str())
      .def(
          "load_from_buffer",
          [](Field& f, const py::bytes& buf) {
            // The stream holds its own copy of the data and is opened in binary mode to match
            // save_to_buffer.
            std::istringstream in(fromBytes(buf), std::ios_base::binary);
            // Loads into the existing object, so Python names and shared pointers that refer to
            // this Field see the new content.
            f.load(in);
          },
          py::arg("buf"),
          methodDocstring(R"doc(Loads the field from a memory buffer written by save_to_buffer.

:param buf: The buffer.
:type buf: bytes
)doc").c_str())
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Constructs an empty field initialized with the given context.

The empty field is of type HYBRID_BITWISE, with no tiles and no mask.

:param he: The HE context.
:type he: HeContext
)doc").c_str())
      .def(
          "save_to_file", [](const Field& f, const std::string& fileName) { return f.saveToFile(fileName); },
          py::arg("file_name"),
          methodDocstring(R"doc(Saves the field to a file in binary form.

:param file_name: The path of the file.
:type file_name: str
:return: The number of bytes written.
:rtype: int
:raises RuntimeError: If the file cannot be opened.
)doc").c_str())
      .def(
          "load_from_file", [](Field& f, const std::string& fileName) { return f.loadFromFile(fileName); },
          py::arg("file_name"),
          methodDocstring(R"doc(Loads the field from a file written by save_to_file.

:param file_name: The path of the file.
:type file_name: str
:return: The number of bytes read.
:rtype: int
:raises RuntimeError: If the file cannot be opened.
)doc").c_str());
}

// Registers the encrypted database. The usual path is to build a Table, from a CSV file for
// instance, make an encrypted operand with create_compare_value, run a query, and pass its result
// to the post_process method of the same kind, which needs the secret key in the table's context.
// Query results stay encrypted until that last step. Each query lambda sends its fields through
// fieldToPython or fieldsToPython, so a result keeps its context alive even after the Table is
// gone.
void bindTable(py::module_& m)
{
  // Registered before Table, so the signatures of the query methods show ComparisonType under its
  // Python name. Here too the values need their prefix, as in ComparisonType.IS_EQUAL.
  py::enum_<ComparisonType>(m, "ComparisonType", "Comparison types for :class:`Table` queries.")
      .value("IS_EQUAL", IS_EQUAL)
      .value("IS_GREATER", IS_GREATER)
      .value("IS_SMALLER", IS_SMALLER)
      .value("IS_GREATER_EQUAL", IS_GREATER_EQUAL)
      .value("IS_SMALLER_EQUAL", IS_SMALLER_EQUAL);

  // The conditional average and standard deviation queries return this type, and the matching
  // post_process overloads take it back by reference. It must be registered before such a query
  // runs, or the cast in fieldsToPython fails.
  bindOpaqueVector<Field>(m, "FieldVector", "Vector (list) of fields for encrypted database (:class:`Table`)");

  // Kept as a std::string so that the + expressions below compile: two string literals cannot be
  // added, while a literal and a std::string can.
  const std::string conditionDoc = QUERY_CONDITION_DOC;
  // Shared by the two constructors, which end in the same pair of flags. It closes with a line
  // break, so the CSV constructor can append its :raises: entry.
  const std::string flagsDoc = R"doc(:param one_slot_res: When true, query results are aggregated into a single slot of the returned
    ciphertext tile; otherwise they are spread over all its slots, which makes queries faster.
:type one_slot_res: bool
:param inverse_optimisation_on: Whether the inverse optimisation is used; when false, comparisons other
    than IS_EQUAL are not supported.
:type inverse_optimisation_on: bool
)doc";

  // The type of the second positional argument picks the constructor: Table(he, True) sets
  // one_slot_res on an empty table, while Table(he, "data.csv") reads a file, because pybind11
  // does not convert a str to bool. Both tie the context to the new table. The shared_ptr holder
  // matches the make_shared of the CSV factory, and Saveable has to be registered earlier as the
  // base class.
  py::class_<Table, Saveable, std::shared_ptr<Table>>(
      m, "Table", "An encrypted database that computes data-analysis functions over tabular data.")
      .def(py::init<const HeContext&, bool, bool>(), py::arg("he"), py::arg("one_slot_res") = false,
           py::arg("inverse_optimisation_on") = true, keep_alive_after_call<1, 2>(),
           methodDocstring("Constructs an empty table.\n\n:param he: The HE context.\n:type he: HeContext\n" +
                           flagsDoc)
               .c_str())
      .def(py::init([](const HeContext& he, const std::string& csvFile, bool oneSlotRes,
                       bool inverseOptimisationOn) {
             // Passes badbit and not failbit: reading up to the end of a file normally sets
             // failbit, which is no error, while badbit marks a real input failure.
             std::ifstream in = FileUtils::openIfstream(csvFile, std::ios_base::in, std::ios_base::badbit);
             // The stream is a local that closes when the lambda returns, so the constructor has
             // to take everything it needs from it before returning. If it throws, the stream is
             // still closed and no table reaches Python.
             return std::make_shared<Table>(he, in, oneSlotRes, inverseOptimisationOn);
           }),
           py::arg("he"), py::arg("csv_file"), py::arg("one_slot_res") = false,
           py::arg("inverse_optimisation_on") = true, keep_alive_after_call<1, 2>(),
           methodDocstring(
               "Constructs a table from a CSV file whose first line names the columns and their types.\n\n"
               ":param he: The HE context.\n:type he: HeContext\n"
               ":param csv_file: The path of the CSV file.\n:type csv_file: str\n" +
               flagsDoc + ":raises RuntimeError: If the file cannot be opened or read.\n")
               .c_str())
      .def(
          "create_indicators_for_col",
          [](const Table& t, const std::string& colName, const Field& valToCompare, ComparisonType ct,
             bool multByMask) {
            // The list has one entry per Field of the column, so its length is not the number of
            // rows. The entries are shared with C++ and not copied, and they can be passed on to
            // mult_indicators in the same order.
            return indicatorsToPython(t.createIndicatorsForCol(colName, valToCompare, ct, multByMask));
          },
          py::arg("col_name"), py::arg("val_to_compare"), py::arg("ct"), py::arg("mult_by_mask") = false,
          methodDocstring(R"doc(Applies the comparison to every entry of the column.

:param col_name: The column.
:type col_name: str
:param val_to_compare: The comparison operand (see create_compare_value).
:type val_to_compare: Field
:param ct: The comparison.
:type ct: ComparisonType
:param mult_by_mask: Whether the indicators are multiplied by the stored mask.
:type mult_by_mask: bool
:return: One indicator Field per Field of the column, in the column's order.
:rtype: List[Field]
)doc").c_str())
      .def(
          "mult_indicators",
          [](const Table& t, const std::string& colName, const std::vector<std::shared_ptr<Field>>& indicators) {
            // The Python list arrives as a vector of shared pointers to the same Field objects, so
            // passing it in copies no ciphertext. The result takes the same route back as in
            // create_indicators_for_col.
            return indicatorsToPython(t.multIndicators(colName, indicators));
          },
          py::arg("col_name"), py::arg("indicators"),
          methodDocstring(R"doc(Multiplies the given indicators of the column.

:param col_name: The column.
:type col_name: str
:param indicators: The indicators, as create_indicators_for_col returns them.
:type indicators: List[Field]
:rtype: List[Field]
:raises RuntimeError: If the number of indicators differs from the table's.
)doc").c_str())
      .def(
          "sum_query",
          [](const Table& t, const std::string& fieldToSum, const std::string& fieldToCompare,
             const Field& compareValue, ComparisonType ct) {
            // The two sum_query overloads differ in their number of arguments: four with a
            // condition, one without. If a column holds 10, 20, 30 and the condition picks the
            // last two rows, the result decodes to 50 through post_process_sum_query; without a
            // condition it decodes to 60.
            return fieldToPython(t.sumQuery(fieldToSum, fieldToCompare, compareValue, ct));
          },
          py::arg("field_to_sum"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          methodDocstring("The sum of a column over the rows whose field_to_compare satisfies the condition.\n\n"
                          ":param field_to_sum: The column to sum.\n:type field_to_sum: str\n" +
                          conditionDoc + ":rtype: Field\n")
              .c_str())
      .def(
          "sum_query",
          [](const Table& t, const std::string& fieldToSum) { return fieldToPython(t.sumQuery(fieldToSum)); },
          py::arg("field_to_sum"),
          methodDocstring("The sum of a column over all rows.\n\n"
                          ":param field_to_sum: The column to sum.\n:type field_to_sum: str\n:rtype: Field\n")
              .c_str())
      .def("post_process_sum_query", &Table::postProcessSumQuery, py::arg("query_res"),
           methodDocstring("Extracts the sum from the result of sum_query. Needs the secret key in the table's "
                           "context.\n\n:param query_res: The result.\n:type query_res: Field\n:rtype: float\n")
               .c_str())
      .def(
          "sum_squares_query",
          [](const Table& t, const std::string& sumSquaresField, const std::string& fieldToCompare,
             const Field& compareValue, ComparisonType ct) {
            // For the same rows 20 and 30 this stands for 400 + 900 = 1300. The result belongs to
            // post_process_sum_squares_query and not to the post-processing of the plain sum.
            return fieldToPython(t.sumSquaresQuery(sumSquaresField, fieldToCompare, compareValue, ct));
          },
          py::arg("sum_squares_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          methodDocstring("The sum of squares of a column over the rows whose field_to_compare satisfies the "
                          "condition.\n\n:param sum_squares_field: The column.\n:type sum_squares_field: str\n" +
                          conditionDoc + ":rtype: Field\n")
              .c_str())
      .def(
          "sum_squares_query",
          [](const Table& t, const std::string& sumSquaresField) {
            // Over the whole column 10, 20, 30 the value is 100 + 400 + 900 = 1400.
            return fieldToPython(t.sumSquaresQuery(sumSquaresField));
          },
          py::arg("sum_squares_field"),
          methodDocstring("The sum of squares of a column over all rows.\n\n"
                          ":param sum_squares_field: The column.\n:type sum_squares_field: str\n:rtype: Field\n")
              .c_str())
      .def("post_process_sum_squares_query", &Table::postProcessSumSquaresQuery, py::arg("query_res"),
           methodDocstring("Extracts the sum of squares from the result of sum_squares_query. Needs the secret "
                           "key in the table's context.\n\n:param query_res: The result.\n:type query_res: Field\n"
                           ":rtype: float\n")
               .c_str())
      .def(
          "count_query",
          [](const Table& t, const std::string& fieldToCompare, const Field& compareValue, ComparisonType ct) {
            // The count depends on encrypted comparisons, so it comes back as an encrypted Field,
            // not as an integer; post_process_count_query turns it into one.
            return fieldToPython(t.countQuery(fieldToCompare, compareValue, ct));
          },
          py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          methodDocstring("The number of rows whose field_to_compare satisfies the condition.\n\n" + conditionDoc +
                          ":rtype: Field\n")
              .c_str())
      .def("post_process_count_query", &Table::postProcessCountQuery, py::arg("query_res"),
           methodDocstring("Extracts the count from the result of count_query. Needs the secret key in the "
                           "table's context.\n\n:param query_res: The result.\n:type query_res: Field\n"
                           ":rtype: int\n")
               .c_str())
      .def(
          "average_query",
          [](const Table& t, const std::string& averageField, const std::string& fieldToCompare,
             const Field& compareValue, ComparisonType ct) {
            // Returns a FieldVector, since the number of matching rows is not known in the clear
            // and cannot be handed over as a plain integer, as the overload without a condition
            // does. The vector should go to post_process_average_query whole and in its order.
            return fieldsToPython(t.averageQuery(averageField, fieldToCompare, compareValue, ct));
          },
          py::arg("average_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          methodDocstring("The average of a column over the rows whose field_to_compare satisfies the "
                          "condition.\n\n:param average_field: The column.\n:type average_field: str\n" +
                          conditionDoc + ":rtype: FieldVector\n")
              .c_str())
      .def(
          "average_query",
          [](const Table& t, const std::string& averageField) {
            // Held in a non-const variable because its first part is moved out on the next line; a
            // const pair would not bind to the Field&& parameter of fieldToPython.
            auto res = t.averageQuery(averageField);
            // Moving first leaves second intact, so the order in which the two arguments are
            // evaluated does not matter. The tuple converts back to std::pair<Field, int>, which
            // selects the second post_process_average_query overload. A sum of 60 with 3 rows
            // gives an average of 20.
            return py::make_tuple(fieldToPython(std::move(res.first)), res.second);
          },
          py::arg("average_field"),
          methodDocstring("The average of a column over all rows.\n\n"
                          ":param average_field: The column.\n:type average_field: str\n"
                          ":return: The encrypted sum and the number of rows.\n:rtype: tuple(Field, int)\n")
              .c_str())
      .def("post_process_average_query",
           py::overload_cast<const std::vector<Field>&>(&Table::postProcessAverageQuery, py::const_),
           py::arg("query_res"),
           methodDocstring("Extracts the average from the result of average_query with a condition. Needs the "
                           "secret key in the table's context.\n\n:param query_res: The result.\n"
                           ":type query_res: FieldVector\n:rtype: float\n")
               .c_str())
      .def("post_process_average_query",
           py::overload_cast<const std::pair<Field, int>&>(&Table::postProcessAverageQuery, py::const_),
           py::arg("query_res"),
           methodDocstring("Extracts the average from the result of average_query over all rows. Needs the "
                           "secret key in the table's context.\n\n:param query_res: The result.\n"
                           ":type query_res: tuple(Field, int)\n:rtype: float\n")
               .c_str())
      .def(
          "standard_deviation_query",
          [](const Table& t, const std::string& stdDevField, const std::string& fieldToCompare,
             const Field& compareValue, ComparisonType ct) {
            // Like the conditional average, this yields a FieldVector, which selects the vector
            // overload of post_process_std_dev_query. The two vector results have the same Python
            // type, so nothing in the type stops a caller from passing one to the other's
            // post-processing; the pairing is up to the caller.
            return fieldsToPython(t.standardDeviationQuery(stdDevField, fieldToCompare, compareValue, ct));
          },
          py::arg("std_dev_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          methodDocstring("The standard deviation of a column over the rows whose field_to_compare satisfies the "
                          "condition.\n\n:param std_dev_field: The column.\n:type std_dev_field: str\n" +
                          conditionDoc + ":rtype: FieldVector\n")
              .c_str())
      .def(
          "standard_deviation_query",
          [](const Table& t, const std::string& stdDevField) {
            // Non-const for the same reason as in average_query: the vector inside the pair is
            // moved from below.
            auto res = t.standardDeviationQuery(stdDevField);
            // The first part is a vector here, so it goes through fieldsToPython, and Python
            // receives a tuple of a FieldVector and the plain row count. That nested shape is what
            // the pair overload of post_process_std_dev_query expects, so the tuple should be
            // passed on unopened.
            return py::make_tuple(fieldsToPython(std::move(res.first)), res.second);
          },
          py::arg("std_dev_field"),
          methodDocstring("The standard deviation of a column over all rows.\n\n"
                          ":param std_dev_field: The column.\n:type std_dev_field: str\n"
                          ":return: The encrypted fields and the number of rows.\n"
                          ":rtype: tuple(FieldVector, int)\n")
              .c_str())
      .def("post_process_std_dev_query",
           py::overload_cast<const std::vector<Field>&>(&Table::postProcessStdDevQuery, py::const_),
           py::arg("query_res"),
           methodDocstring("Extracts the standard deviation from the result of standard_deviation_query with a "
                           "condition. Needs the secret key in the table's context.\n\n"
                           ":param query_res: The result.\n:type query_res: FieldVector\n:rtype: float\n")
               .c_str())
      .def("post_process_std_dev_query",
           py::overload_cast<const std::pair<std::vector<Field>, int>&>(&Table::postProcessStdDevQuery,
                                                                       py::const_),
           py::arg("query_res"),
           methodDocstring("Extracts the standard deviation from the result of standard_deviation_query over all "
                           "rows. Needs the secret key in the table's context.\n\n"
                           ":param query_res: The result.\n:type query_res: tuple(FieldVector, int)\n"
                           ":rtype: float\n")
               .c_str())
      .def(
          "create_compare_value",
          [](const Table& t, int valueToSeek, const std::string& columnName, bool isSigned) {
            // The second argument tells the two overloads apart: a str names a column and its bit
            // length is used, an int gives the bit length itself. The value is a C++ int, so a
            // Python integer outside that range matches neither overload and raises TypeError.
            return fieldToPython(t.createCompareValue(valueToSeek, columnName, isSigned));
          },
          py::arg("value_to_seek"), py::arg("column_name"), py::arg("is_signed") = false,
          methodDocstring(R"doc(Creates a hybrid-bitwise comparison value sized for the named column.

:param value_to_seek: The value.
:type value_to_seek: int
:param column_name: The column whose bit length the value takes.
:type column_name: str
:param is_signed: Whether the value is signed.
:type is_signed: bool
:rtype: Field
)doc").c_str())
      .def(
          "create_compare_value",
          [](const Table& t, int valueToSeek, int bitLen, bool isSigned) {
            // Here the caller answers for the width. Eight bits cover 0 to 255 unsigned, or -128
            // to 127 in two's complement, so is_signed matters as much as bit_len when choosing
            // it.
            return fieldToPython(t.createCompareValue(valueToSeek, bitLen, isSigned));
          },
          py::arg("value_to_seek"), py::arg("bit_len"), py::arg("is_signed") = false,
          methodDocstring(R"doc(Creates a hybrid-bitwise comparison value of bit_len bits.

:param value_to_seek: The value.
:type value_to_seek: int
:param bit_len: The number of bits.
:type bit_len: int
:param is_signed: Whether the value is signed.
:type is_signed: bool
:rtype: Field
)doc").c_str())
      .def("set_inverse_optimization", &Table::setInverseOptimization, py::arg("flag"),
           methodDocstring(R"doc(Sets the inverse-optimisation flag.

:param flag: Whether the inverse optimisation is used.
:type flag: bool
)doc").c_str())
      .def(
          "get_cell_content",
          [](const Table& t, const std::string& colName, int rowNum) { return t.getCellContent(colName, rowNum); },
          py::arg("col_name"), py::arg("row_num"), keep_alive_after_call<0, 1>(),
          methodDocstring(R"doc(Returns a copy of the ciphertext tiles holding the column's values in the Field
with the given index.

:param col_name: The column.
:type col_name: str
:param row_num: The index of the Field in the column.
:type row_num: int
:rtype: CTileVector
)doc").c_str())
      .def("get_num_of_rows", &Table::getNumOfRows,
           methodDocstring(R"doc(Returns the number of entries in the database.

:rtype: int
)doc").c_str());
}

} // namespace python
} // namespace kestrova
