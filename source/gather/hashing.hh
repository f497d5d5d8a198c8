// Password, secret and token derivation of the server. Nothing here stores a password: an
// account keeps a random 4-byte salt and a 12-byte key derived from its password, a project a
// secret derived from its name and creation date, and login tokens are fresh random bytes. The
// derivation is PBKDF2 with HMAC-SHA-512 and 2048 iterations. All functions are free of shared
// state and may run on any thread; none of them touches the environment.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr int gather_kdf_iterations = 2048;
// Length of a login token's text: 36 bytes, 6 bits a character.
inline constexpr std::size_t gather_token_len = 48;

using gather_bytes16 = std::array<unsigned char, 16>;

// A new account's salt-and-hash. Throws std::runtime_error "Password too short. (>=3)",
// "Failed to generate random salt." or "Failed to calculate password hash.".
gather_bytes16 hash_password(std::string_view password);

// Whether the password matches a stored salt-and-hash. An all-zero salt-and-hash accepts exactly
// the initial password, and nothing when that is empty. Comparisons take constant time. Throws
// std::runtime_error "Failed to calculate password hash." when the derivation fails.
bool verify_password(const gather_bytes16& salt_hash, std::string_view password,
                     std::string_view initial_password);

// The work of checking a password against an account that does not exist: the same key
// derivation as for a stored salt-and-hash, with a fixed salt, so that an unknown name costs
// as much time as a wrong password. Always false. Throws std::runtime_error
// "Failed to calculate password hash." when the derivation fails.
bool verify_unknown_password(std::string_view password);

// A new project's secret from its name and today's local date. Throws std::runtime_error
// "Password too short. (>=3)", "Failed to generate random salt." or "Failed to calculate hash.".
gather_bytes16 hash_secret(std::string_view name);

// The first three salt bytes of a project secret for a local date: the year within its century
// and the day as binary-coded decimal, the month (1 to 12) as a plain number.
std::array<unsigned char, 3> secret_date_salt(const std::tm& local);

// A new login token: 36 fresh random bytes as 48 characters of the core's 64-symbol alphabet.
// It carries nothing derived from a password. Throws std::runtime_error
// "Failed to generate random salt.".
std::string make_token();

// The text form of 36 token bytes: the bytes as one bit string, byte 0 first and each byte's
// least significant bit first, cut into 6-bit groups read least significant bit first.
std::string encode_token(const std::array<unsigned char, 36>& bytes);

// A fresh random password for the first administrator: 32 lower-case hexadecimal digits.
std::string make_initial_password();

} // namespace vorn
