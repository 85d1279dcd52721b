// SPDX-License-Identifier: GPL-2.0
/* A value or the text of what went wrong, for parsers and file access. */
#ifndef HOSTMETERCTL_RESULT_H
#define HOSTMETERCTL_RESULT_H

#include <string>
#include <utility>
#include <variant>

namespace hmctl {

struct Failure {
	std::string message;
};

template <class T>
class Result {
public:
	Result(T value) : v_(std::move(value)) {}
	Result(Failure failure) : v_(std::move(failure)) {}

	explicit operator bool() const { return v_.index() == 0; }
	T &operator*() { return std::get<0>(v_); }
	const T &operator*() const { return std::get<0>(v_); }
	T *operator->() { return &std::get<0>(v_); }
	const T *operator->() const { return &std::get<0>(v_); }
	const std::string &error() const { return std::get<1>(v_).message; }

private:
	std::variant<T, Failure> v_;
};

/* Success without a value. */
using Status = Result<std::monostate>;
inline Status ok() { return std::monostate{}; }

} // namespace hmctl

#endif
