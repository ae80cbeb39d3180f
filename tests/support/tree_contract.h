// The contract every tree backend keeps, as a parameterised GoogleTest suite over the
// TreeOps/CursorOps tables. A backend's test file instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, TreeContract,
//                            ::testing::Values(TreeFactory{"memory", openMemory}),
//                            treeFactoryName);
//
// treeFactoryName lives in the suite's object file; naming it is what links the suite
// into the test binary.
#ifndef OMBREX_TEST_TREE_CONTRACT_H
#define OMBREX_TEST_TREE_CONTRACT_H

#include <gtest/gtest.h>

#include <string>

#include "engine_test.h"
#include "storage/btree.h"

struct TreeFactory {
  const char *name;
  // Opens a fresh, empty tree. Returns: a result code.
  int (*open)(Tree **ppTree);
};

inline void PrintTo(const TreeFactory &f, std::ostream *os) { *os << f.name; }

std::string treeFactoryName(const ::testing::TestParamInfo<TreeFactory> &info);

class TreeContract : public ombrex_test::EngineTestWithParam<TreeFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;
  Tree *tree = nullptr;
};

#endif  // OMBREX_TEST_TREE_CONTRACT_H
