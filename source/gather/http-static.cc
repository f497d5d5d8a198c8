// Files over HTTPS: the pages of the web interface from the document root, and the stored
// catalogs and data files (opened beneath their directory, no symbolic link followed), each with
// its content type, an entity tag from its modification time and a 304 answer when the client
// already has that version. A small file goes out whole in one write; a larger one is sent in
// pieces, never held in memory whole.
#include "gather/etag.hh"
#include "gather/file-piece-body.hh"
#include "gather/http-response.hh"
#include "gather/http-util.hh"
#include "gather/opened-file.hh"
#include "vorn/print.hh"

#include <cerrno>

namespace vorn {

namespace http = boost::beast::http;

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_static(HttpConnection& conn)
{
    const auto& req = conn.parser->get();
    if (req.method() != http::verb::get)
        return bad_request_response(req);
    std::string_view target(req.target().data(), req.target().size());
    if (target.empty() || target[0] != '/' || target.find("..") != std::string_view::npos)
        return bad_request_response(req);
    // Names are looked up as they arrived; a target whose decoded form would climb out of the
    // document root, or hold a NUL or a backslash, is refused as well.
    auto decoded = gather_http::percent_decode(target);
    if (!decoded || decoded->find("..") != std::string::npos ||
        decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
        return bad_request_response(req);
    std::string path = env->docroot;
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    path += target;
    if (path.back() == '/')
        path += "index.html";
    return serve_file(req, path, gather_http::open_for_answer(path));
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::serve_file(const http_request& req, const gather_env::stored_file& file)
{
    if (!file)
        return server_error_response(req);
    return serve_file(req, file.path(), gather_http::open_for_answer(file, answer_roots));
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::serve_file(const http_request& req, const std::string& path,
                                gather_http::opened_file&& file)
{
    if (path.empty())
        return server_error_response(req);
    gather_http::file_answer answer;
    answer.version = req.version();
    answer.keep_alive = req.keep_alive();
    answer.server = env->server_id;
    answer.content_type = gather_http::content_type(path);
    answer.etag_len = file.have_status ? make_etag(answer.etag, file.st) : 0;
    if (answer.etag_len) {
        auto inm = req.find(http::field::if_none_match);
        if (inm != req.end() &&
            inm->value() == boost::beast::string_view(answer.etag, answer.etag_len)) {
            http::response<http::empty_body> res{http::status::not_modified, req.version()};
            gather_http::set_file_fields(res, answer);
            res.keep_alive(req.keep_alive());
            return std::make_unique<HttpResponseImpl<http::empty_body>>(std::move(res));
        }
    }
    if (print_enabled())
        print("path: ^", path, "$");
    if (!file.fd && file.error == ENOENT)
        return not_found_response(req);
    boost::beast::error_code ec;
    if (file.fd)
        answer.body.adopt(std::move(file.fd), file.st, ec);
    else
        ec.assign(file.error, boost::system::generic_category());
    if (ec) {
        print("http server err: ", ec.message());
        return server_error_response(req);
    }
    return std::make_unique<HttpResponseImpl<gather_http::file_piece_body>>(std::move(answer));
}

} // namespace vorn
