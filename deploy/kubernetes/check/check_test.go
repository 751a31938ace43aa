package main

import (
	"strings"
	"testing"
)

func shipped(t *testing.T) map[string]string {
	t.Helper()
	files, err := readManifests("..")
	if err != nil {
		t.Fatal(err)
	}
	return files
}

func TestShippedManifestsPass(t *testing.T) {
	problems, parts := Check(shipped(t), "")
	if len(problems) > 0 {
		t.Fatalf("problems in the shipped manifests:\n%s", strings.Join(problems, "\n"))
	}
	if len(parts) != 2 {
		t.Fatalf("expected the settings and the MySQL section as parts, got %v", parts)
	}
}

// Each case breaks one shipped manifest the way an edit could and names the
// problem the checker must report.
func TestEachFaultIsReported(t *testing.T) {
	cases := []struct {
		name, file, from, to, want string
	}{
		{"misspelt field", "deployment.yaml", "  replicas: 3", "  replica: 3", `unknown field "replica"`},
		{"field at the wrong level", "service.yaml", "  clusterIP: None", "  clusterIP: None\n  port: 8080",
			`unknown field "port"`},
		{"duplicate key", "poddisruptionbudget.yaml", "  maxUnavailable: 1", "  maxUnavailable: 1\n  maxUnavailable: 2",
			`key "maxUnavailable" already set`},
		{"readiness probe on another port", "deployment.yaml", "          readinessProbe:\n            grpc:\n              port: 8080",
			"          readinessProbe:\n            grpc:\n              port: 8081", "readiness probe asks port 8081, the service listens on 8080"},
		{"service moved off the probes' port", "configmap.yaml", "ListenOn: 0.0.0.0:8080", "ListenOn: 0.0.0.0:9090",
			"liveness probe asks port 8080, the service listens on 9090"},
		{"listening on loopback", "configmap.yaml", "ListenOn: 0.0.0.0:8080", "ListenOn: 127.0.0.1:8080",
			"must listen on 0.0.0.0"},
		{"grace period within the stop", "deployment.yaml", "terminationGracePeriodSeconds: 10",
			"terminationGracePeriodSeconds: 5", "above the service's 5.5 s stop"},
		{"POD_IP from the node", "deployment.yaml", "fieldPath: status.podIP", "fieldPath: status.hostIP",
			"POD_IP must come from the field status.podIP"},
		{"writable root", "deployment.yaml", "            readOnlyRootFilesystem: true\n            capabilities:\n              drop: [\"ALL\"]\n          volumeMounts:\n            - name: config\n              mountPath: /etc/corvex\n              readOnly: true",
			"            readOnlyRootFilesystem: false\n            capabilities:\n              drop: [\"ALL\"]\n          volumeMounts:\n            - name: config\n              mountPath: /etc/corvex\n              readOnly: true",
			"container corvex: the root filesystem must be read-only"},
		{"root allowed", "deployment.yaml", "runAsNonRoot: true", "runAsNonRoot: false", "runAsNonRoot"},
		{"unquoted all-digit password", "secret.yaml", `PassWord: "change-me"`, "PassWord: 123456",
			"Mysql.Zorva.PassWord must be text"},
		{"section in both parts", "secret.yaml", "    Mysql:", "    Mode: dev\n    Mysql:", `key "Mode" already set`},
		{"Secret key renamed", "secret.yaml", "  mysql.yaml: |", "  stores.yaml: |", "Secret corvex-stores has no key mysql.yaml"},
		{"service reads another file", "deployment.yaml", `args: ["-f", "/etc/corvex/corvex.yaml"]`,
			`args: ["-f", "/etc/corvex.yaml"]`, "must be started with -f /etc/corvex/corvex.yaml"},
		{"Service selects nothing", "service.yaml", "  selector:\n    app.kubernetes.io/name: corvex",
			"  selector:\n    app.kubernetes.io/name: corvex-rpc", "Service corvex selects no pod"},
		{"Service targets another port", "service.yaml", "targetPort: grpc", "targetPort: 8081",
			"no port targeting the listen port 8080"},
		{"no memory limit", "deployment.yaml", "            limits:\n              memory: 512Mi\n", "",
			"container corvex: memory needs a request and a limit"},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			files := shipped(t)
			if !strings.Contains(files[tc.file], tc.from) {
				t.Fatalf("%s no longer holds %q", tc.file, tc.from)
			}
			files[tc.file] = strings.Replace(files[tc.file], tc.from, tc.to, 1)
			problems, _ := Check(files, "")
			if !strings.Contains(strings.Join(problems, "\n"), tc.want) {
				t.Fatalf("expected a problem containing %q, got %q", tc.want, problems)
			}
		})
	}
}

func TestImageVersion(t *testing.T) {
	problems, _ := Check(shipped(t), "9.9.9")
	if !strings.Contains(strings.Join(problems, "\n"), "container corvex runs corvex:1.0.0, expected corvex:9.9.9") {
		t.Fatalf("a stale image tag went unreported: %q", problems)
	}
}
