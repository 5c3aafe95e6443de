// The plain-DNS client: one query, one answer, bounded in time.
//
// An answer counts only when it comes from the address asked (the UDP socket is connected, so the
// kernel drops datagrams from anyone else), carries the query's ID with QR set, and repeats the
// query's question (name compared without regard to case). Datagrams that fail these checks, or do
// not parse, are ignored and the wait goes on until the limit, so a stray or forged packet cannot
// end an exchange early. Every exchange uses a fresh socket (and so a fresh source port).
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "base/asio.h"
#include "base/result.h"

namespace vorel::net {

// The time limit was reached without an acceptable answer.
Error dnsTimeoutError();

asio::awaitable<Result<std::vector<uint8_t>>> udpExchange(asio::ip::udp::endpoint server,
                                                          std::vector<uint8_t> query,
                                                          std::chrono::nanoseconds limit);

// Over TCP with the two-byte length prefix; the limit covers connecting, sending and reading.
asio::awaitable<Result<std::vector<uint8_t>>> tcpExchange(asio::ip::tcp::endpoint server,
                                                          std::vector<uint8_t> query,
                                                          std::chrono::nanoseconds limit);

// Whether `answer` is an answer to `query`: QR set, same ID, same question (or none when the
// answer refuses the query outright with a non-zero rcode).
bool isAnswerTo(std::span<const uint8_t> query, std::span<const uint8_t> answer);

}  // namespace vorel::net
