#pragma once
// The fatal stop: a failure that ends the invocation ("message: cause" on stderr, exit 1).
// Only `main` and the guard around side deliveries catch it; it is the one exception that crosses a
// module boundary, and no bare `catch (...)` stands anywhere else. What is fatal: a home that
// cannot be created or looked at, or is not the user's own (its cause names the path: "<path>:
// <reason>"), a missing user profile, an unsafe name given to a path function.

#include <exception>
#include <string>
#include <string_view>

namespace vyk {

class FatalStop : public std::exception {
public:
    FatalStop(std::string message, std::string cause)
        : message_(std::move(message)), cause_(std::move(cause)), text_(message_ + ": " + cause_) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& message() const { return message_; }
    const std::string& cause() const { return cause_; }

private:
    std::string message_, cause_, text_;
};

// Throws FatalStop with `message` and `cause`.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view cause);

// Runs `f` and swallows a fatal stop (and any other exception): for deliveries made on the side
// of another operation, whose outcome is ignored. Returns whether `f` completed.
template <class F>
bool run_guarded(F&& f) noexcept {
    try {
        f();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vyk
