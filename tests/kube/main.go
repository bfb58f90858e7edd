// Command kubeharness runs a real Kubernetes control plane on loopback for quillfen's tests:
// etcd, kube-apiserver, kube-controller-manager and kube-scheduler from the Kubernetes modules,
// plus simulated nodes that run pods without a container runtime and serve their logs.
//
//	kubeharness up --dir DIR [--nodes N]        start everything; DIR/ready appears when nodes are Ready
//	kubeharness grant --dir DIR -f ROLE.yaml    bind the Roles/ClusterRoles in ROLE.yaml to the deployer
//	kubeharness apiserver|controller-manager|scheduler ARGS...   (started by up)
package main

import (
	"fmt"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: kubeharness up|grant|apiserver|controller-manager|scheduler ...")
		os.Exit(2)
	}
	switch cmd, args := os.Args[1], os.Args[2:]; cmd {
	case "up":
		os.Exit(up(args))
	case "grant":
		os.Exit(grant(args))
	default:
		os.Exit(runComponent(cmd, args))
	}
}
