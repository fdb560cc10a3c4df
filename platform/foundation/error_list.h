// No include guard: this file is the list itself, included once for each use with both entry
// macros defined, as error.h and error.cpp do; without them it is empty.
//
// Every error code this code base reports, one entry each.
//
// OSTREL_URL_ERROR(name, code, message): a URL loading error (NSURLErrorDomain) with the
// platform's English message, which callers match on. A code the platform has no message of its
// own for carries the platform's generic one, "The operation couldn’t be completed.
// (NSURLErrorDomain error CODE.)".
//
// OSTREL_FILE_ERROR(name, code): a file error (NSCocoaErrorDomain). Its message names the file
// and what was done to it, so it is made where the error happens (files/file_errors.h).
//
// A new code goes here and nowhere else; error.h names it URLError::name or CocoaError::name.

#if defined(OSTREL_URL_ERROR) && defined(OSTREL_FILE_ERROR)

OSTREL_URL_ERROR(unknown, -1,
                 "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1.)")
OSTREL_URL_ERROR(cancelled, -999, "cancelled")
OSTREL_URL_ERROR(badURL, -1000, "bad URL")
OSTREL_URL_ERROR(timedOut, -1001, "The request timed out.")
OSTREL_URL_ERROR(unsupportedURL, -1002, "unsupported URL")
OSTREL_URL_ERROR(cannotFindHost, -1003, "A server with the specified hostname could not be found.")
OSTREL_URL_ERROR(cannotConnectToHost, -1004, "Could not connect to the server.")
OSTREL_URL_ERROR(networkConnectionLost, -1005, "The network connection was lost.")
OSTREL_URL_ERROR(httpTooManyRedirects, -1007, "too many HTTP redirects")
OSTREL_URL_ERROR(badServerResponse, -1011, "bad server response")
OSTREL_URL_ERROR(zeroByteResource, -1014, "zero byte resource")
OSTREL_URL_ERROR(cannotDecodeRawData, -1015, "cannot decode raw data")
OSTREL_URL_ERROR(cannotDecodeContentData, -1016, "cannot decode content data")
OSTREL_URL_ERROR(cannotParseResponse, -1017, "cannot parse response")
OSTREL_URL_ERROR(fileDoesNotExist, -1100,
                 "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1100.)")
OSTREL_URL_ERROR(secureConnectionFailed, -1200,
                 "An SSL error has occurred and a secure connection to the server cannot be made.")
OSTREL_URL_ERROR(serverCertificateUntrusted, -1202, "The certificate for this server is invalid.")
OSTREL_URL_ERROR(clientCertificateRequired, -1206, "The server requires a client certificate.")
OSTREL_URL_ERROR(cannotCreateFile, -3000, "cannot create file")
OSTREL_URL_ERROR(cannotWriteToFile, -3003, "cannot write to file")

OSTREL_FILE_ERROR(fileNoSuchFile, 4)
OSTREL_FILE_ERROR(fileWriteUnknown, 512)
OSTREL_FILE_ERROR(fileWriteNoPermission, 513)
OSTREL_FILE_ERROR(fileWriteFileExists, 516)
OSTREL_FILE_ERROR(fileWriteOutOfSpace, 640)

#endif
