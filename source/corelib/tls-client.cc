// The TLS context of every client program.
#include "vorn/tls-client.hh"

#include "vorn/error.hh"

#include <memory>
#include <mutex>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vorn {

namespace {

void add_platform_trust(boost::asio::ssl::context& ctx)
{
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec)
        throw_runtime_error("cannot use the default certificate store: ", ec.message());
}

// The platform's certificate file, read once into a store of its own, and copied once into the
// store of the context that looks it up.
struct platform_file {
    std::once_flag read_once, copy_once;
    X509_STORE* held = nullptr;

    platform_file() = default;
    platform_file(const platform_file&) = delete;
    platform_file& operator=(const platform_file&) = delete;
    ~platform_file() { X509_STORE_free(held); }

    void read()
    {
        std::call_once(read_once, [this] {
            X509_STORE* s = X509_STORE_new();
            X509_LOOKUP* file = s ? X509_STORE_add_lookup(s, X509_LOOKUP_file()) : nullptr;
            if (!file) {
                X509_STORE_free(s);
                throw std::bad_alloc();
            }
            // The file named by SSL_CERT_FILE, else the platform's; a missing or unreadable one
            // adds nothing, as for a context that reads it at once.
            ERR_set_mark();
            X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
            ERR_pop_to_mark();
            held = s;
        });
    }

    void copy_into(X509_STORE* store)
    {
        read();
        std::call_once(copy_once, [&] {
            STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(held);
            for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
                X509_OBJECT* o = sk_X509_OBJECT_value(objs, i);
                if (X509_OBJECT_get_type(o) == X509_LU_X509)
                    X509_STORE_add_cert(store, X509_OBJECT_get0_X509(o));
                else if (X509_OBJECT_get_type(o) == X509_LU_CRL)
                    X509_STORE_add_crl(store, X509_OBJECT_get0_X509_CRL(o));
            }
        });
    }
};

// Asked only for a name that the store does not hold: the file's certificates join the store,
// and the answer is the store's.
int platform_file_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                             X509_OBJECT* ret)
{
    auto* file = static_cast<std::shared_ptr<platform_file>*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (!file || !store)
        return 0;
    ERR_set_mark();
    try {
        (*file)->copy_into(store);
    } catch (const std::bad_alloc&) {
        ERR_pop_to_mark();
        return 0;
    }
    ERR_pop_to_mark();
    int found = 0;
    if (X509_STORE_lock(store) != 1)
        return 0;
    // The answer lends the store's object: the caller takes its own reference of what a lookup
    // gives, as it does for the platform's lookups, so the one that setting it took goes again
    // (the store keeps the object alive).
    X509_OBJECT* o = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
    if (o && type == X509_LU_X509) {
        X509* cert = X509_OBJECT_get0_X509(o);
        found = X509_OBJECT_set1_X509(ret, cert);
        if (found)
            X509_free(cert);
    } else if (o && type == X509_LU_CRL) {
        X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o);
        found = X509_OBJECT_set1_X509_CRL(ret, crl);
        if (found)
            X509_CRL_free(crl);
    }
    X509_STORE_unlock(store);
    return found;
}

void platform_file_free(X509_LOOKUP* lookup)
{
    delete static_cast<std::shared_ptr<platform_file>*>(X509_LOOKUP_get_method_data(lookup));
}

// Made once and kept for the program's life: every context's lookup refers to it.
X509_LOOKUP_METHOD* platform_file_method()
{
    static X509_LOOKUP_METHOD* const m = [] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("platform file, read on demand");
        if (made) {
            X509_LOOKUP_meth_set_get_by_subject(made, platform_file_by_subject);
            X509_LOOKUP_meth_set_free(made, platform_file_free);
        }
        return made;
    }();
    if (!m)
        throw std::bad_alloc();
    return m;
}

} // namespace

boost::asio::ssl::context make_client_tls_context(const std::string& extra_ca_file)
{
    boost::asio::ssl::context ctx = make_client_tls_context_without_platform(extra_ca_file);
    add_platform_trust(ctx);
    return ctx;
}

boost::asio::ssl::context make_client_tls_context_without_platform(const std::string& extra_ca_file)
{
    namespace ssl = boost::asio::ssl;
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    boost::system::error_code ec;
    if (!extra_ca_file.empty()) {
        ctx.load_verify_file(extra_ca_file, ec);
        if (ec)
            throw_runtime_error("cannot load certificates from ", extra_ca_file, ": ",
                                ec.message());
    }
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

std::function<void()> defer_platform_trust(boost::asio::ssl::context& ctx)
{
    // The lookups of a context that reads the platform's store at once, in their order: the
    // certificate file, the hashed directory (SSL_CERT_DIR, else the platform's) and the store
    // over that directory; the last two read only what a verification asks for anyway.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    auto file = std::make_shared<platform_file>();
    X509_LOOKUP* on_demand = X509_STORE_add_lookup(store, platform_file_method());
    if (!on_demand)
        throw std::bad_alloc();
    // A second call on the same context replaces the reading of the first.
    platform_file_free(on_demand);
    X509_LOOKUP_set_method_data(on_demand, new std::shared_ptr<platform_file>(file));
    ERR_set_mark();
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (dir)
        X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP* over_dir = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (over_dir)
        X509_LOOKUP_add_store(over_dir, nullptr);
    ERR_pop_to_mark();
    if (!dir || !over_dir)
        throw std::bad_alloc();
    return [file] { file->read(); };
}

boost::system::error_code set_tls_peer_host(SSL* ssl, const std::string& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    ::ERR_clear_error();
    bool ok = true;
    if (ec) {
        // The certificate check is set even when SNI refuses the name.
        ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 && ok;
    } else {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (ok)
        return {};
    unsigned long e = ::ERR_get_error();
    ::ERR_clear_error();
    if (e == 0)
        return boost::asio::error::invalid_argument;
    return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
}

} // namespace vorn
