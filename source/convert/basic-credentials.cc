/*
 * Joins the two parts with a colon, encodes them through OpenSSL and wipes both working buffers.
 */
#include "convert/basic-credentials.hh"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <vector>

namespace vorn::convert {

std::string basic_credentials(std::string_view user, std::string_view password)
{
    std::string plain;
    // Reserved in full, so that no append reallocates and leaves an unwiped copy behind.
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user).append(1, ':').append(password);
    // Four output bytes for every three input bytes, and the terminating zero.
    std::vector<unsigned char> out((plain.size() + 2) / 3 * 4 + 1);
    // n excludes the terminating zero: "a:b" takes 5 buffer bytes and gives n = 4.
    int n = ::EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size()));
    OPENSSL_cleanse(plain.data(), plain.size());
    std::string value = "Basic ";
    value.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    OPENSSL_cleanse(out.data(), out.size());
    return value;
}

} // namespace vorn::convert
