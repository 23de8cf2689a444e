// Cases of parameterised tests name themselves: in the test's name and in
// GoogleTest's messages (instead of a dump of the case's bytes, padding
// included). A case derives from NamedCase, its name first:
//
//   struct SizeCase : calderix::test::NamedCase { int size; };
//   INSTANTIATE_TEST_SUITE_P(Sizes, Fixture, ::testing::Values(SizeCase{"empty", 0}),
//                            calderix::test::CaseName());
#ifndef CALDERIX_TESTS_SUPPORT_TEST_CASES_H
#define CALDERIX_TESTS_SUPPORT_TEST_CASES_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace calderix {
namespace test {

struct NamedCase {
    const char* name;
};

// GoogleTest prints a value through operator<< where it finds one.
inline std::ostream& operator<<(std::ostream& os, const NamedCase& c) {
    return os << c.name;
}

// The test-name generator of INSTANTIATE_TEST_SUITE_P: the case's name.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace test
}  // namespace calderix

#endif
