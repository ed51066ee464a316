// Wallet linking and signing through the user's own browser, where the Phantom extension lives: each
// attempt serves one small page from a loopback server of its own (127.0.0.1, a port the system
// picks, an unguessable path nonce, the Host header pinned, small bodies, the first answer taken,
// the server gone when the attempt ends), opens it in the default browser and takes the wallet's
// answer back as a POST from that page. A wallet that only signed has its transaction sent to the
// Solana network here (JSON-RPC sendTransaction over HTTPS). The bridge's connect_phantom and
// sign_phantom_transaction come here. The loopback serves only connections of this user; the one
// thing of this module in the diagnostic log is its refusals ("[phantom_bridge] wallet loopback
// refused ..."), a line a minute at most with their count, never with a path or nonce.
//
// Files: the attempt and its server (phantom_bridge/attempt.cpp), the two pages (pages.cpp), the
// transaction bytes the program compares (transaction.cpp), the broadcast (broadcast.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/https_trust.h"

namespace core::phantom_bridge {

using json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_BODY = 4096;       // bytes of a POST body
inline constexpr std::size_t MAX_TX_CHARS = 4096;   // characters of the transaction to sign
inline constexpr std::size_t MAX_KEY_CHARS = 64;    // characters of the linked wallet's address
inline constexpr std::size_t MAX_PAGE_TEXT = 200;   // characters kept of a signature or detail
inline constexpr const char* B58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr double DEFAULT_TIMEOUT = 180;      // seconds
// Requests of one attempt served at once; more wait in the listen queue.
inline constexpr std::size_t MAX_REQUEST_THREADS = 8;

// WalletResult: {"ok": true, "publicKey"} (connect), {"ok": true, "signature"} (sign), or
// {"ok": false, "reason": "rejected" | "unavailable", "detail"}.

// {"ok": false, "reason": reason, "detail": detail}.
json wallet_failure(const std::string& reason, const std::string& detail);

// Takes the page's address and answers whether the browser could be asked to open it. Null (the
// default): the system browser, opened on the address itself.
using OpenUrl = std::function<bool(const std::string& url)>;
// Takes a signed transaction's base64 text and answers a WalletResult.
using Broadcast = std::function<json(const std::string& signed_b64)>;

// Links the wallet: one connect attempt, waiting up to `timeout` seconds for the page's answer.
// Errors thrown by open_url pass through after the attempt's server has gone; every other failure
// is a WalletResult. Blocks the calling thread only; any thread.
json connect_wallet(double timeout = DEFAULT_TIMEOUT, const OpenUrl& open_url = nullptr);

// Has the wallet sign and send `transaction` (base58, at most MAX_TX_CHARS) after checking it and
// `expected_public_key` (base58, at most MAX_KEY_CHARS). A wallet that only signed has its signed
// transaction broadcast (by `broadcast`, rpc_send when none), provided it carries the very message
// it was handed; otherwise nothing is sent. Errors as connect_wallet.
json sign_and_send(const std::string& transaction, const std::string& expected_public_key,
                   double timeout = DEFAULT_TIMEOUT, const OpenUrl& open_url = nullptr,
                   const Broadcast& broadcast = nullptr);

// ---- The pages -----------------------------------------------------------------------------

// The connect page for `nonce`, and the sign page for `nonce`, `tx` and `expected`; each value
// goes in as a JSON string literal.
std::string connect_page(std::string_view nonce);
std::string sign_page(std::string_view nonce, std::string_view tx, std::string_view expected);

// ---- Transaction bytes ---------------------------------------------------------------------

// The bytes of a base58 text (each leading "1" a zero byte); nullopt for a character outside
// B58_ALPHABET.
std::optional<std::string> decode_base58(std::string_view text);

// The message of a serialized transaction: what follows its signature count (compact-u16) and the
// 64-byte signatures. nullopt when the bytes hold no such layout.
std::optional<std::string> transaction_message(std::string_view bytes);

// ---- The broadcast -------------------------------------------------------------------------

inline constexpr const char* RPC_DEVNET = "https://api.devnet.solana.com";
inline constexpr const char* RPC_MAINNET = "https://api.mainnet-beta.solana.com";
inline constexpr long RPC_TIMEOUT_SECONDS = 30;  // on connecting and on each wait for the answer
inline constexpr std::size_t MIN_SIGNED_BYTES = 65;
inline constexpr std::size_t MAX_SIGNED_BYTES = 1232;
inline constexpr std::size_t MAX_RPC_ANSWER = 1024 * 1024;

// The JSON-RPC endpoint of a build environment: devnet for "dev", mainnet-beta otherwise.
std::string rpc_endpoint(const std::string& env);

// The broadcasts' TLS context: the shipped CA bundle's certificates only, whatever CA the uploads
// were pointed at (https_trust::shipped_context()). Start-up makes it with the uploads' context, so
// a missing or unreadable bundle ends the program before a window opens: it throws core::OSError
// or core::ValueError then (and again on every later call). Any thread.
std::shared_ptr<const https_trust::TlsContext> rpc_tls();

// Sends a signed transaction (standard base64 of 65 to 1232 bytes) to the endpoint of the current
// build environment over rpc_tls(); one request, no retry. A WalletResult; throws only the build
// environment's core::ValueError (and rpc_tls()'s errors). Blocks the caller for the network call.
json rpc_send(const std::string& signed_b64);

// rpc_send to `endpoint` with `tls` (tests point it at their own server and CA).
json rpc_send_to(const std::string& endpoint, const https_trust::TlsContext& tls,
                 const std::string& signed_b64);

}  // namespace core::phantom_bridge
