/*
 * Result<T, E> keeps a T (variant index 0) or an E (index 1) in one std::variant. `fail` wraps an
 * error in Failure, and Result's converting constructor puts that on the error side, so a function
 * can return either its value or fail(...). Result<void, E> keeps a flag and an error instead.
 * Reading value() or error() from the wrong side throws std::bad_variant_access from std::get.
 */
#pragma once
// A small expected-like result type: a value or an error, never both.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vyk {

template <class E>
struct Failure {
    E error;
};

// Makes the error side of a Result: `return vyk::fail("text");`.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
    return Failure<std::decay_t<E>>{std::forward<E>(e)};
}
// Both this overload and the template are exact matches for a string literal; the non-template
// wins the tie, so fail("text") carries a std::string and not a pointer.
inline Failure<std::string> fail(const char* e) { return Failure<std::string>{e}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Excluding Result and T keeps this template from taking over the copy, move and value
    // constructors; T is built from `u` first, then placed.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // `other` is converted to T only on the error side; the value side returns a copy.
    template <class U>
    T value_or(U&& other) const& { return has_value() ? value() : T(std::forward<U>(other)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Failure<F> f) : err_(E(std::move(f.error))), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {}
    const E& error() const { return err_; }
    E& error() { return err_; }

private:
    E err_{};
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace vyk
