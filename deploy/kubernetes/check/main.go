// Command check decodes the Kubernetes manifests of the service strictly into
// Kubernetes' own API types (an unknown or misspelt field is an error, as a
// typo there would otherwise be dropped silently by the API server's older
// lenient paths), then checks what the service itself needs of them.
//
//	go run . [-version 1.0.0] [-parts OUT] [DIR]   # DIR defaults to .., deploy/kubernetes
//
// With -parts it also writes the files the init container joins into the
// configuration under OUT, each at its path in the container (OUT/etc/...),
// so that a test can join them with the image as a pod does.
//
// It prints one line per problem and exits 1 when there is any.
package main

import (
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"
)

func main() {
	version := flag.String("version", "", "the image tag the containers must run (corvex:VERSION); empty: not checked")
	parts := flag.String("parts", "", "write the configuration's parts under this folder")
	flag.Parse()
	dir := ".."
	if flag.NArg() > 0 {
		dir = flag.Arg(0)
	}
	files, err := readManifests(dir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	problems, configParts := Check(files, *version)
	for _, p := range problems {
		fmt.Fprintln(os.Stderr, p)
	}
	if len(problems) > 0 {
		os.Exit(1)
	}
	for name, text := range configParts {
		if *parts == "" {
			break
		}
		out := filepath.Join(*parts, filepath.FromSlash(name))
		if err := os.MkdirAll(filepath.Dir(out), 0o755); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		if err := os.WriteFile(out, []byte(text), 0o644); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
	names := make([]string, 0, len(files))
	for name := range files {
		names = append(names, name)
	}
	sort.Strings(names)
	fmt.Printf("manifests ok: %s\n", strings.Join(names, " "))
}

// readManifests returns the text of every .yaml file of dir by file name.
func readManifests(dir string) (map[string]string, error) {
	paths, err := filepath.Glob(filepath.Join(dir, "*.yaml"))
	if err != nil {
		return nil, err
	}
	if len(paths) == 0 {
		return nil, fmt.Errorf("no .yaml manifests in %s", dir)
	}
	files := make(map[string]string, len(paths))
	for _, path := range paths {
		text, err := os.ReadFile(path)
		if err != nil {
			return nil, err
		}
		files[filepath.Base(path)] = string(text)
	}
	return files, nil
}
