#ifndef KESTROVA_TESTS_SUPPORT_TABLETESTSETUP_H_
#define KESTROVA_TESTS_SUPPORT_TABLETESTSETUP_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

class CTile;
class Field;
class HeContext;
class MockupContext;
class Table;

/// An initialised mockup context of slots slots, deep enough for the table queries on 8-bit columns.
std::shared_ptr<MockupContext> makeTableMockup(int slots = 16);

/// A table built from CSV text.
std::shared_ptr<Table> tableFromCsv(const HeContext& he,
                                    const std::string& csv,
                                    bool oneSlotRes = false,
                                    bool inverseOptimization = true);

/// The decrypted slots of a tile.
std::vector<double> slotsOf(const CTile& tile);

/// The decrypted slots of tile i of a field.
std::vector<double> slotsOf(const Field& field, size_t i = 0);

/// The bytes that field.save writes.
std::string fieldBytes(const Field& field);

/// The generated table of the query tests: <fixtures>/ml/tables/table.csv as text.
std::string fixtureTableCsv();

/// Its numpy oracle, <fixtures>/ml/tables/expected.txt: "<condition> <statistic>" to the value.
std::map<std::string, double> fixtureExpected();

/// Expects every query of a table built from the fixture (sum, sum of squares, count, average and standard
/// deviation of salary, without a condition and under each condition of the oracle) to equal the oracle within
/// tolerance after post-processing; counts exactly.
void expectQueriesMatchFixture(const Table& t, double tolerance = 1e-6);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TABLETESTSETUP_H_
