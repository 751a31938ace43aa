// Command grpcprobe asks a server what a Kubernetes gRPC probe asks it:
// grpc.health.v1.Health/Check for the service "" over plain-text HTTP/2. It
// prints the status (SERVING, NOT_SERVING, ...) and exits 0 only on SERVING,
// so that a test can check a container's health from outside as the kubelet
// would, without a gRPC library.
//
//	go run ./grpcprobe HOST:PORT
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"time"

	"golang.org/x/net/http2"
)

var statusNames = map[uint64]string{0: "UNKNOWN", 1: "SERVING", 2: "NOT_SERVING", 3: "SERVICE_UNKNOWN"}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: grpcprobe HOST:PORT")
		os.Exit(2)
	}
	status, err := check(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(status)
	if status != "SERVING" {
		os.Exit(1)
	}
}

func check(address string) (string, error) {
	transport := &http2.Transport{
		AllowHTTP: true, // plain text: dial TCP where TLS would be
		DialTLS: func(network, addr string, _ *tls.Config) (net.Conn, error) {
			return net.DialTimeout(network, addr, 2*time.Second)
		},
	}
	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
	defer cancel()
	// An empty HealthCheckRequest (service "") behind the 5-byte frame header.
	body := bytes.NewReader([]byte{0, 0, 0, 0, 0})
	request, err := http.NewRequestWithContext(ctx, http.MethodPost,
		"http://"+address+"/grpc.health.v1.Health/Check", body)
	if err != nil {
		return "", err
	}
	request.Header.Set("content-type", "application/grpc")
	request.Header.Set("te", "trailers")
	response, err := transport.RoundTrip(request)
	if err != nil {
		return "", err
	}
	defer response.Body.Close()
	message, err := io.ReadAll(response.Body)
	if err != nil {
		return "", err
	}
	if code := response.Trailer.Get("grpc-status") + response.Header.Get("grpc-status"); code != "0" {
		return "", fmt.Errorf("grpc-status %q: %s%s", code, response.Trailer.Get("grpc-message"),
			response.Header.Get("grpc-message"))
	}
	if len(message) < 5 {
		return "", fmt.Errorf("short answer of %d bytes", len(message))
	}
	// HealthCheckResponse { ServingStatus status = 1; }: absent means UNKNOWN.
	fields := message[5:]
	status := uint64(0)
	if len(fields) >= 2 && fields[0] == 0x08 {
		status = uint64(fields[1])
	}
	name, ok := statusNames[status]
	if !ok {
		name = fmt.Sprintf("status %d", status)
	}
	return name, nil
}
