# Signing, verification, encryption and decryption of 1 MiB through a
# version-6 provider on the crypto-library stand-in, against OpenSSL's CMS
# calls on the same bytes, key, certificate, digest and cipher.
find_package(OpenSSL REQUIRED)
add_executable(crypto_bench ${CMAKE_CURRENT_SOURCE_DIR}/crypto_bench.cpp)
target_link_libraries(crypto_bench PRIVATE tvValidata pki_testing tarvo_testing OpenSSL::Crypto
                      benchmark::benchmark tarvo_warnings)
