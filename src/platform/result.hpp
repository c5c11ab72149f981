#pragma once

// The result of an operation that can fail: a value or an error, never an exception. Reading the
// value of a failed result (or the error of a successful one) is a programming fault and
// terminates the process.

#include <boost/outcome/basic_result.hpp>
#include <boost/outcome/policy/terminate.hpp>
#include <boost/outcome/success_failure.hpp>

namespace quorvant {

template <class T, class E>
using BasicResult = boost::outcome_v2::basic_result<T, E, boost::outcome_v2::policy::terminate>;

using boost::outcome_v2::success;

}  // namespace quorvant
