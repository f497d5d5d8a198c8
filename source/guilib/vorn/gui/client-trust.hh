// The extra trust anchors of a Qt client: the certificates of the configuration key
// "client.certificate", for the client's own connections and for its image downloads.
#pragma once

#include <string>

namespace vorn {

// Adds the PEM file to the certificates that the application's TLS context and the downloader
// trust besides the system's store; nothing for an empty name. A file that is missing or cannot
// be loaded is a reported_error "cannot load certificates from <file>: <reason>". The
// application object must exist.
void trust_client_certificate(const std::string& file);

} // namespace vorn
