// Privacy-preserving record linkage from Python: the configuration, the rule
// with its rule types, the package the parties exchange and the manager that
// runs one party's side of the protocol.

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "hebase/utils/SaveableBasic.h"
#include "hebase/utils/Verbosity.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

namespace {

using er::RecordLinkageConfig;
using er::RecordLinkageManager;
using er::RecordLinkagePackage;
using er::RecordLinkageRule;
using er::RecordLinkageRuleType;

// The regular print of obj under the title of its Python class.
template <typename T>
std::string regularPrint(const T& obj, const std::string& title)
{
  // debugPrint writes into whatever stream it is handed, so a local string stream turns the print
  // into a value that __repr__ can return. The stream belongs to this call, so two prints never
  // mix their text.
  std::ostringstream out;
  // The level is the constant VERBOSITY_REGULAR, so the value given to set_verbosity is not what
  // this call passes. T needs no common base: it is enough that it has a const debugPrint taking a
  // title, a level and a stream.
  obj.debugPrint(title, VERBOSITY_REGULAR, out);
  return out.str();
}

// The field names of a Python list: a str item as it is, any other item
// through str(), in list order.
std::vector<std::string> fieldNamesOf(const py::list& names)
{
  // The result has one entry per item. Duplicates are kept, and an empty list gives an empty
  // vector, since judging the names is left to setRecordsFields.
  std::vector<std::string> res;
  res.reserve(names.size());
  // The test for str is more than a shortcut. A member of a class derived from both str and Enum,
  // say F.NAME with the value "name", is a str and yields "name", while str() would give "F.NAME".
  // Other items take the second branch, so 7 becomes "7" and None becomes "None". An exception
  // raised by an item's own __str__ passes through to the caller, and the partly filled vector is
  // dropped.
  for (py::handle item : names)
    res.push_back(py::isinstance<py::str>(item) ? item.cast<std::string>()
                                                : py::str(item).cast<std::string>());
  return res;
}

// Registers the configuration class, the input from which both a rule and a manager are
// constructed. Each docstring is built as a string just for its def call. Passing c_str() of it
// works because pybind11 copies the text while registering, so nothing has to outlive the
// statement.
void bindRecordLinkageConfig(py::module_& m)
{
  // SaveableBasic must already be registered when this runs, because pybind11 refuses a class
  // whose base it does not know and the module import would fail. The holder has to agree with the
  // base as well: pybind11 rejects a hierarchy that mixes its default unique_ptr holder with
  // shared_ptr, so changing the holder here means changing it for the base and its other
  // subclasses.
  py::class_<RecordLinkageConfig, SaveableBasic, std::shared_ptr<RecordLinkageConfig>>(
      m, "RecordLinkageConfig",
      methodDocstring("A record-linkage configuration with record field definitions and\n"
                      "various tunings of the record-linkage algorithm and heuristics.")
          .c_str())
      .def(py::init<>(), methodDocstring("Constructs a new configuration.").c_str())
      .def(py::init<const RecordLinkageConfig&>(), py::arg("src"),
           methodDocstring(R"doc(Copy constructor.

:param src: The configuration to copy.
:type src: RecordLinkageConfig
)doc").c_str())
      .def("set_verbosity", &RecordLinkageConfig::setVerbosity, py::arg("verbosity"),
           methodDocstring(R"doc(Sets the verbosity level.

:param verbosity: The verbosity level.
:type verbosity: Verbosity
)doc").c_str())
      .def("get_verbosity", &RecordLinkageConfig::getVerbosity,
           methodDocstring(R"doc(Returns the verbosity level.

:rtype: Verbosity
)doc").c_str())
      .def("set_num_bands_and_size_bands", &RecordLinkageConfig::setNumBandsAndSizeBands,
           py::arg("num_bands"), py::arg("size_bands"),
           methodDocstring(R"doc(Sets the number of bands and the number of hashes per band of the
min-hash algorithm.

:param num_bands: The number of bands.
:type num_bands: int
:param size_bands: The number of hashes per band.
:type size_bands: int
:raises RuntimeError: If a value is out of its range.
)doc").c_str())
      .def("get_num_bands", &RecordLinkageConfig::getNumBands,
           methodDocstring(R"doc(Returns the number of bands.

:rtype: int
)doc").c_str())
      .def("get_size_bands", &RecordLinkageConfig::getSizeBands,
           methodDocstring(R"doc(Returns the number of hashes per band.

:rtype: int
)doc").c_str())
      .def(
          "set_records_fields",
          [](RecordLinkageConfig& self, const py::list& fieldsNames,
             const std::string& nameFieldName) {
            // The whole list is converted before setRecordsFields is entered, so an item that
            // cannot be converted leaves the configuration as it was. Only the list goes through
            // str(). The name field arrives as an ordinary string argument, so for the fields
            // ["id", 7] it has to be given as "7", and the int 7 is refused with a TypeError.
            self.setRecordsFields(fieldNamesOf(fieldsNames), nameFieldName);
          },
          py::arg("fields_names"), py::arg("name_field_name"),
          methodDocstring(R"doc(Sets the record fields. Both players' CSV files contain these fields
in this order; the name field serves the name-related heuristics.

:param fields_names: The field names in order; an item that is not a str is
    converted with str().
:type fields_names: list
:param name_field_name: The name of the name field, one of fields_names.
:type name_field_name: str
:raises RuntimeError: If the list is empty, or the name field is not in it.
)doc").c_str())
      .def(
          "get_fields_names",
          [](const RecordLinkageConfig& self) {
            // A new list is built on each call, so appending to or reordering the result in Python
            // does not change the configuration. To change the fields, the edited list must go
            // back through set_records_fields.
            py::list res;
            // Each entry comes back as a str, even where the caller once passed another type: a
            // field given as 7 reads "7". py::str decodes the bytes as UTF-8, so a name that is
            // not valid UTF-8 raises here instead of returning damaged text.
            for (const std::string& name : self.getFieldsNames())
              res.append(py::str(name));
            return res;
          },
          methodDocstring(R"doc(Returns the field names in order.

:rtype: list of str
)doc").c_str())
      .def(
          "get_name_field_name",
          [](const RecordLinkageConfig& self) { return self.getNameFieldName(); },
          methodDocstring(R"doc(Returns the name of the name field.

:rtype: str
)doc").c_str())
      .def("is_fully_initialized", &RecordLinkageConfig::isFullyInitialized,
           methodDocstring(R"doc(Returns whether all required fields are set.

:rtype: bool
)doc").c_str())
      .def(
          "__repr__",
          [](const RecordLinkageConfig& self) {
            // The title is a literal that has to be kept equal to the class name registered above.
            // An instance of a Python subclass also prints under this title, because the type of
            // the object is not consulted.
            return regularPrint(self, "RecordLinkageConfig");
          },
          methodDocstring(R"doc(Prints the configuration's content.

:rtype: str
)doc").c_str());
}

// Registers the rule type enumeration and then the rule that uses it. The enumeration comes first
// because pybind11 writes the signature lines of the help text at def time: with the order
// reversed, set_field would show the C++ type name in place of RecordLinkageRuleType.
void bindRecordLinkageRule(py::module_& m)
{
  // export_values also places the three names in the module itself, so RL_RULE_EQUAL and
  // RecordLinkageRuleType.RL_RULE_EQUAL are the same value. Any new value therefore takes a name
  // in the module's scope and must not clash with what is there. A plain int is not converted to
  // this type implicitly, so set_field needs a real enumeration value.
  py::enum_<RecordLinkageRuleType>(
      m, "RecordLinkageRuleType",
      "Rule types for the privacy-preserving record-linkage (PPRL) protocol.")
      .value("RL_RULE_EQUAL", er::RL_RULE_EQUAL)
      .value("RL_RULE_SIMILAR", er::RL_RULE_SIMILAR)
      .value("RL_RULE_NONE", er::RL_RULE_NONE)
      .export_values();

  // Both constructors take one argument, and pybind11 picks by its type, or by the keyword config
  // or src. The defaults of set_field have to be spelled out in the binding, because a method
  // pointer does not carry C++ default arguments. So set_field("city", RL_RULE_SIMILAR) passes
  // weight 1 and size 5. The same two numbers are passed with RL_RULE_EQUAL, where the getters are
  // documented to answer -1. If the C++ declaration has defaults too, the two places must be
  // changed together.
  py::class_<RecordLinkageRule, SaveableBasic, std::shared_ptr<RecordLinkageRule>>(
      m, "RecordLinkageRule",
      methodDocstring("Describes a rule in the record-linkage process.").c_str())
      .def(py::init<const RecordLinkageConfig&>(), py::arg("config"),
           methodDocstring(R"doc(Constructs a rule for the configuration; every field starts as
RL_RULE_NONE. The rule keeps a copy of the configuration.

:param config: The configuration.
:type config: RecordLinkageConfig
)doc").c_str())
      .def(py::init<const RecordLinkageRule&>(), py::arg("src"),
           methodDocstring(R"doc(Copy constructor.

:param src: The rule to copy.
:type src: RecordLinkageRule
)doc").c_str())
      .def("set_field", &RecordLinkageRule::setField, py::arg("field_name"), py::arg("type"),
           py::arg("shingles_weight") = 1, py::arg("shingles_size") = 5,
           methodDocstring(R"doc(Sets the rule type of a field. The field must appear in the
configuration given to the constructor; weight and size matter only for
RL_RULE_SIMILAR.

:param field_name: The field.
:type field_name: str
:param type: The rule type of the field.
:type type: RecordLinkageRuleType
:param shingles_weight: The weight of the field's shingles, 1 to 9.
:type shingles_weight: int
:param shingles_size: The size of the field's shingles.
:type shingles_size: int
:raises RuntimeError: If the field is unknown or the weight or size is out of range.
)doc").c_str())
      .def("get_field_rule_type", &RecordLinkageRule::getFieldRuleType, py::arg("field_name"),
           methodDocstring(R"doc(Returns the rule type of the field.

:param field_name: The field.
:type field_name: str
:rtype: RecordLinkageRuleType
)doc").c_str())
      .def("get_field_shingles_weight", &RecordLinkageRule::getFieldShinglesWeight,
           py::arg("field_name"),
           methodDocstring(R"doc(Returns the field's shingle weight (-1 unless RL_RULE_SIMILAR).

:param field_name: The field.
:type field_name: str
:rtype: int
)doc").c_str())
      .def("get_field_shingles_size", &RecordLinkageRule::getFieldShinglesSize,
           py::arg("field_name"),
           methodDocstring(R"doc(Returns the field's shingle size (-1 unless RL_RULE_SIMILAR).

:param field_name: The field.
:type field_name: str
:rtype: int
)doc").c_str())
      .def(
          "__repr__",
          [](const RecordLinkageRule& self) { return regularPrint(self, "RecordLinkageRule"); },
          methodDocstring(R"doc(Prints the rule's content.

:rtype: str
)doc").c_str());
}

// Registers the package as an opaque object: apart from what SaveableBasic contributes, Python can
// copy and print it but has no accessor here for its contents. Calling RecordLinkagePackage()
// without an argument raises a TypeError.
void bindRecordLinkagePackage(py::module_& m)
{
  // The shared_ptr holder follows the same rule as the other SaveableBasic classes. Since no
  // default constructor is bound, code that needs a package object to start from has to obtain one
  // from a manager's encrypt method or copy an existing one.
  py::class_<RecordLinkagePackage, SaveableBasic, std::shared_ptr<RecordLinkagePackage>>(
      m, "RecordLinkagePackage",
      methodDocstring("A container for data passed between the participants of the protocol.")
          .c_str())
      .def(py::init<const RecordLinkagePackage&>(), py::arg("src"),
           methodDocstring(R"doc(Copy constructor; there is no other constructor, packages come
from a manager.

:param src: The package to copy.
:type src: RecordLinkagePackage
)doc").c_str())
      .def(
          "__repr__",
          [](const RecordLinkagePackage& self) {
            return regularPrint(self, "RecordLinkagePackage");
          },
          methodDocstring(R"doc(Prints the package's content.

:rtype: str
)doc").c_str());
}

// Registers the class that drives one participant. After loading records and setting a rule, each
// side encrypts its fields, sends the package over, applies its own key to the package it received
// and sends that back. Matching therefore takes two packages that both sides have processed: the
// own one as returned by the other side, and the other one after the local
// apply_secret_key_to_records. Calling match before that exchange would compare values that do not
// carry the same keys. The equality and similarity steps follow this same pattern, and
// get_next_expected_function_name tells which step is due.
void bindRecordLinkageManager(py::module_& m)
{
  // The manager copies its configuration, so the Python configuration may
  // be collected before it.
  py::class_<RecordLinkageManager, std::unique_ptr<RecordLinkageManager>>(
      m, "RecordLinkageManager",
      methodDocstring("Manages the privacy-preserving record-linkage protocol for one\n"
                      "participant. See the entity-resolution example notebook for a\n"
                      "complete run between two participants.")
          .c_str())
      .def(py::init<const RecordLinkageConfig&>(), py::arg("config"),
           methodDocstring(R"doc(Constructs a manager for the configuration.

:param config: The configuration.
:type config: RecordLinkageConfig
)doc").c_str())
      .def("init_records_from_file", &RecordLinkageManager::initRecordsFromFile,
           py::arg("csv_path"), py::arg("num_of_samples_to_take"),
           methodDocstring(R"doc(Reads the CSV file's records and preprocesses them.

:param csv_path: The CSV file.
:type csv_path: str
:param num_of_samples_to_take: The number of records to read, -1 for all.
:type num_of_samples_to_take: int
:raises RuntimeError: If the file cannot be read or its records do not fit
    the configuration.
)doc").c_str())
      .def("get_num_of_records", &RecordLinkageManager::getNumOfRecords,
           methodDocstring(R"doc(Returns the number of processed records.

:rtype: int
)doc").c_str())
      .def("set_current_rule", &RecordLinkageManager::setCurrentRule, py::arg("rule"),
           methodDocstring(R"doc(Sets the rule of the next iteration. With equality fields the
equality steps come first; an iteration only tries records not matched yet.

:param rule: The rule.
:type rule: RecordLinkageRule
)doc").c_str())
      .def("encrypt_fields_for_equal_rule", &RecordLinkageManager::encryptFieldsForEqualRule,
           methodDocstring(R"doc(Returns the encrypted concatenated equality values, to send to the
other participant.

:rtype: RecordLinkagePackage
)doc").c_str())
      .def("match_records_by_equal_rule", &RecordLinkageManager::matchRecordsByEqualRule,
           py::arg("package_own"), py::arg("package_other"),
           methodDocstring(R"doc(Matches the records by the equality fields of the current rule.

:param package_own: This manager's package after the other side applied its key.
:type package_own: RecordLinkagePackage
:param package_other: The other side's package after this manager applied its key.
:type package_other: RecordLinkagePackage
)doc").c_str())
      .def("encrypt_fields_for_similar_rule", &RecordLinkageManager::encryptFieldsForSimilarRule,
           methodDocstring(R"doc(Returns the encrypted band digests of the records still in play.

:rtype: RecordLinkagePackage
)doc").c_str())
      .def("match_records_by_similar_rule", &RecordLinkageManager::matchRecordsBySimilarRule,
           py::arg("package_own"), py::arg("package_other"),
           methodDocstring(R"doc(Matches the records by the similarity fields of the current rule;
matches update the similarity graph.

:param package_own: This manager's package after the other side applied its key.
:type package_own: RecordLinkagePackage
:param package_other: The other side's package after this manager applied its key.
:type package_other: RecordLinkagePackage
)doc").c_str())
      .def("apply_secret_key_to_records", &RecordLinkageManager::applySecretKeyToRecords,
           py::arg("package_other"),
           methodDocstring(R"doc(Multiplies every point of the other participant's package by this
manager's secret key; the given package object itself changes.

:param package_other: The other participant's package.
:type package_other: RecordLinkagePackage
)doc").c_str())
      .def("report_matched_records", &RecordLinkageManager::reportMatchedRecords,
           py::arg("report_blocked") = false,
           methodDocstring(R"doc(Prints the matching pairs.

:param report_blocked: Whether to include records matched with more than one record.
:type report_blocked: bool
:return: The pair of counts.
:rtype: tuple of two ints
)doc").c_str())
      .def("get_num_matched_records", &RecordLinkageManager::getNumMatchedRecords,
           py::arg("report_blocked") = false,
           methodDocstring(R"doc(Returns the counts of report_matched_records without printing.

:param report_blocked: Whether to include records matched with more than one record.
:type report_blocked: bool
:return: The pair of counts.
:rtype: tuple of two ints
)doc").c_str())
      .def("report_matched_records_along_with_other_side_records",
           &RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords, py::arg("rlm"),
           py::arg("report_blocked") = false,
           methodDocstring(R"doc(Prints the matching pairs with the other side's matched records
taken from the other manager. Meant for debugging only.

:param rlm: The other participant's manager.
:type rlm: RecordLinkageManager
:param report_blocked: Whether to include records matched with more than one record.
:type report_blocked: bool
:return: The pair of counts.
:rtype: tuple of two ints
)doc").c_str())
      .def("get_next_expected_function_name", &RecordLinkageManager::getNextExpectedFunctionName,
           methodDocstring(R"doc(Returns the step the protocol expects next.

:rtype: str
)doc").c_str());
}

} // namespace

// Entry point that registers all the record-linkage classes in m. SaveableBasic, and the verbosity
// type that the configuration's methods mention, belong to other bindings. The base has to be
// registered before this call, while a type used only as a parameter or result is looked up when a
// method is called.
void bindRecordLinkage(py::module_& m)
{
  // The configuration goes first because the constructors of the rule and the manager name it in
  // their signatures.
  bindRecordLinkageConfig(m);
  bindRecordLinkageRule(m);
  bindRecordLinkagePackage(m);
  // The manager goes last, since its methods take or return the three classes above. Bound
  // earlier, it would still work once the import is complete, but the help of set_current_rule,
  // for instance, would show a C++ name for the rule.
  bindRecordLinkageManager(m);
}

} // namespace python
} // namespace kestrova
