// Result<T, E>: a value or an error, the return type of every fallible call
// in the project (C++20 has no std::expected). No exceptions cross library
// boundaries; errors are plain values that callers inspect or pass up.
//
//   Result<Model, ModelError> r = read(bytes);
//   if (!r) return velmo::Err(r.error());
//   use(*r);
//
// Cheap: a std::variant underneath; no allocation of its own.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmo {

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type.
template <class E>
struct Err {
    E error;
    explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G>>>
    Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G>>>
    Result(Err<G> e) : error_(E(std::move(e.error))) {}  // NOLINT: implicit by design

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const E& error() const& { assert(!ok()); return *error_; }
    E&& error() && { assert(!ok()); return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace velmo
