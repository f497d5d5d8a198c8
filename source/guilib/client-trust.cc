/*
 * Makes the application's TLS context and the downloader accept the certificates in a given file.
 * An empty name changes nothing, and a failed check or load throws before the downloader is told
 * of the file.
 */
#include "vorn/gui/client-trust.hh"

#include "vorn/cli.hh"
#include "vorn/downloader.hh"
#include "vorn/gui/application"

#include <filesystem>
#include <system_error>

namespace vorn {

void trust_client_certificate(const std::string& file)
{
    if (file.empty())
        return;
    vorn_assert(Application::_instance);
    // The TLS library's own error for a missing file says nothing; the file system's does.
    std::error_code ec_fs;
    if (!std::filesystem::exists(file, ec_fs)) {
        // A file that is simply absent leaves ec_fs clear, so a code is set to give the message a
        // reason.
        if (!ec_fs)
            ec_fs = std::make_error_code(std::errc::no_such_file_or_directory);
        throw reported_error("cannot load certificates from " + file + ": " + ec_fs.message());
    }
    boost::system::error_code ec;
    Application::tls_context().load_verify_file(file, ec);
    if (ec)
        throw reported_error("cannot load certificates from " + file + ": " + ec.message());
    downloader::set_ca_file(*Application::_instance, file);
}

} // namespace vorn
