#pragma once

#include "view/http/access.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;

// Reads a request's head with Beast's parser, keeping of its fields only
// those the server reads: a header of any number of lines holds no more
// memory than the limit on its bytes.
class RequestReader : public http::basic_parser<true> {
public:
    RequestHead head;
    unsigned version = 11;

private:
    static void keep(std::vector<std::string>& values, beast::string_view value)
    {
        // Two tell that a field came twice; more are not kept.
        if (values.size() < 2)
            values.emplace_back(value.data(), value.size());
    }

    void on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version_,
                         beast::error_code&) override
    {
        head.readOnly = method == http::verb::get || method == http::verb::head;
        head.target.assign(target.data(), target.size());
        version = static_cast<unsigned>(version_);
        isHead = method == http::verb::head;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code&) override
    {
        if (name == http::field::host)
            keep(head.hosts, value);
        else if (beast::iequals(nameText, "X-Citsconv-Token"))
            keep(head.tokens, value);
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

public:
    bool isHead = false;
};
