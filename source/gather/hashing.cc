#include "gather/hashing.hh"

#include "vorn/ascii-tables.hh"
#include "vorn/mt-safety-locks.hh"
#include "vorn/utility.hh"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace vorn {
namespace {

constexpr std::size_t min_secret_len = 3;
constexpr std::size_t salt_len = 4;
constexpr std::size_t key_len = 12;

// PBKDF2-HMAC-SHA-512 with the server's iteration count; false when OpenSSL fails.
bool derive(std::string_view secret, const unsigned char* salt, std::size_t salt_size,
            unsigned char* out, std::size_t out_size)
{
    return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt,
                             static_cast<int>(salt_size), gather_kdf_iterations, EVP_sha512(),
                             static_cast<int>(out_size), out) == 1;
}

void random_bytes(unsigned char* out, std::size_t n)
{
    if (RAND_bytes(out, static_cast<int>(n)) != 1)
        throw std::runtime_error("Failed to generate random salt.");
}

unsigned char bcd(int v)
{
    return static_cast<unsigned char>(((v / 10) % 10) << 4 | (v % 10));
}

} // namespace

gather_bytes16 hash_password(std::string_view password)
{
    if (password.size() < min_secret_len)
        throw std::runtime_error("Password too short. (>=3)");
    gather_bytes16 out{};
    random_bytes(out.data(), salt_len);
    if (!derive(password, out.data(), salt_len, out.data() + salt_len, key_len))
        throw std::runtime_error("Failed to calculate password hash.");
    return out;
}

bool verify_password(const gather_bytes16& salt_hash, std::string_view password,
                     std::string_view initial_password)
{
    bool all_zero = true;
    for (unsigned char b : salt_hash)
        all_zero = all_zero && b == 0;
    if (all_zero) {
        // The marker of an account that takes the initial password; with no initial password
        // configured it takes none.
        if (initial_password.empty() || password.size() != initial_password.size())
            return false;
        return CRYPTO_memcmp(password.data(), initial_password.data(), password.size()) == 0;
    }
    unsigned char key[key_len];
    if (!derive(password, salt_hash.data(), salt_len, key, key_len))
        throw std::runtime_error("Failed to calculate password hash.");
    return CRYPTO_memcmp(key, salt_hash.data() + salt_len, key_len) == 0;
}

bool verify_unknown_password(std::string_view password)
{
    static constexpr unsigned char dummy_salt[salt_len] = {0x5a, 0xc3, 0x96, 0x0f};
    unsigned char key[key_len];
    if (!derive(password, dummy_salt, salt_len, key, key_len))
        throw std::runtime_error("Failed to calculate password hash.");
    return false;
}

std::array<unsigned char, 3> secret_date_salt(const std::tm& local)
{
    return {bcd(local.tm_year % 100), static_cast<unsigned char>(local.tm_mon + 1),
            bcd(local.tm_mday)};
}

gather_bytes16 hash_secret(std::string_view name)
{
    if (name.size() < min_secret_len)
        throw std::runtime_error("Password too short. (>=3)");
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    {
        std::lock_guard lock(MT_SAFETY_LOCKS::tmbuf);
        localtime_r(&now, &local);
    }
    gather_bytes16 out{};
    auto date = secret_date_salt(local);
    out[0] = date[0];
    out[1] = date[1];
    out[2] = date[2];
    random_bytes(out.data() + 3, 1);
    if (!derive(name, out.data(), salt_len, out.data() + salt_len, key_len))
        throw std::runtime_error("Failed to calculate hash.");
    return out;
}

std::string encode_token(const std::array<unsigned char, 36>& bytes)
{
    std::string text;
    text.reserve(gather_token_len);
    std::uint32_t acc = 0;
    int pending = 0;
    for (unsigned char b : bytes) {
        acc |= std::uint32_t{b} << pending;
        pending += 8;
        while (pending >= 6) {
            text.push_back(AsciiTables::_tables.symbols[acc & 63]);
            acc >>= 6;
            pending -= 6;
        }
    }
    return text;
}

std::string make_token()
{
    std::array<unsigned char, 36> bytes{};
    random_bytes(bytes.data(), bytes.size());
    return encode_token(bytes);
}

std::string make_initial_password()
{
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    std::string text(2 * sizeof bytes, '0');
    dump_binary(text.data(), bytes, static_cast<int>(sizeof bytes));
    return text;
}

} // namespace vorn
