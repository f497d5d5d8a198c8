// Record coding: the one compact binary form of every record the system stores or sends.
//
// A record has no header, length, tag or checksum; its fields follow each other in the order its
// type lists them, each self-delimiting (see vorn/detail/record-format.hh for the codings).
// A type becomes a record by listing its fields once, for reading and writing alike:
//
//     struct commit_info {
//         std::uint32_t id; std::string who; ...
//         template <typename Coder, typename Self>
//         static bool record_fields(Coder& c, Self& r)
//         {
//             return c(r.id) && c(r.who) && c(r.time) && c(r.nid0) && c(r.type);
//         }
//     };
//
// A vector coded as differences is listed as c(vorn::differenced(r.nodes)).
#pragma once

#include "vorn/detail/record-reader.hh"
#include "vorn/detail/record-writer.hh"

#include <streambuf>

namespace vorn {

// Writes one record of type T to a stream buffer.
template <typename T>
class serializer {
public:
    explicit serializer(std::streambuf& sb) : _sb(sb) {}

    // Returns true. Throws std::runtime_error "failed to write" when the stream takes fewer bytes
    // than offered (what it took stays written); exceptions of the stream pass through.
    bool save(const T& record)
    {
        record_PRIV::writer w(_sb);
        T::record_fields(w, record);
        w.finish();
        return true;
    }

private:
    std::streambuf& _sb;
};

// Reads one record of type T from a stream buffer.
template <typename T>
class deserializer {
public:
    explicit deserializer(std::streambuf& sb) : _sb(sb) {}

    // Replaces the record's contents with one record from the stream. True when the record was
    // complete; the stream then stands on the first byte after it (the unused rest of the last
    // block is given back with a seek; a stream that cannot seek back throws std::logic_error).
    // False when the input ended first: the fields read so far are filled, the rest keep their
    // values. A number too long for its field throws std::runtime_error; exceptions of the
    // stream pass through.
    bool load(T& record)
    {
        record_PRIV::reader r(_sb);
        if (!T::record_fields(r, record))
            return false;
        r.finish();
        return true;
    }

private:
    std::streambuf& _sb;
};

template <typename T>
bool save_record(const T& record, std::streambuf& sb)
{
    return serializer<T>(sb).save(record);
}

template <typename T>
bool load_record(T& record, std::streambuf& sb)
{
    return deserializer<T>(sb).load(record);
}

} // namespace vorn
