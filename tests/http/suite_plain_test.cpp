/*
 * Runs the shared HttpSuite tests against the clients that NewPlainClient makes, under the prefix
 * Plain.
 */
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/suite.h"

namespace velmora::http::testing {
namespace {

using PlainClient = ::testing::Types<ClientFactory<&NewPlainClient>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Plain, HttpSuite, PlainClient);

}  // namespace
}  // namespace velmora::http::testing
