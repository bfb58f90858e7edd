package main

import (
	"fmt"
	"os"

	"k8s.io/component-base/cli"
	apiserver "k8s.io/kubernetes/cmd/kube-apiserver/app"
	controllermanager "k8s.io/kubernetes/cmd/kube-controller-manager/app"
	scheduler "k8s.io/kubernetes/cmd/kube-scheduler/app"
)

// The three control-plane components run from this one binary, each in a process of its own
// (they keep process-wide state: flags, feature gates, metric registries).
func runComponent(name string, args []string) int {
	switch name {
	case "apiserver":
		cmd := apiserver.NewAPIServerCommand()
		cmd.SetArgs(args)
		return cli.Run(cmd)
	case "controller-manager":
		cmd := controllermanager.NewControllerManagerCommand()
		cmd.SetArgs(args)
		return cli.Run(cmd)
	case "scheduler":
		cmd := scheduler.NewSchedulerCommand()
		cmd.SetArgs(args)
		return cli.Run(cmd)
	}
	fmt.Fprintf(os.Stderr, "unknown component %q\n", name)
	return 2
}

type clusterFiles struct {
	caCert, caKey                  string
	serverCert, serverKey          string
	saKey, saPub                   string
	kubeletClientCert, kubeletKey  string
	etcdURL                        string
	apiPort                        int
	kcmKubeconfig, schedKubeconfig string
}

func apiserverArgs(f clusterFiles) []string {
	return []string{
		"--etcd-servers=" + f.etcdURL,
		"--bind-address=127.0.0.1",
		"--advertise-address=127.0.0.1",
		fmt.Sprintf("--secure-port=%d", f.apiPort),
		"--tls-cert-file=" + f.serverCert,
		"--tls-private-key-file=" + f.serverKey,
		"--client-ca-file=" + f.caCert,
		"--authorization-mode=Node,RBAC",
		"--service-account-issuer=https://kubernetes.default.svc.cluster.local",
		"--service-account-key-file=" + f.saPub,
		"--service-account-signing-key-file=" + f.saKey,
		"--service-cluster-ip-range=10.96.0.0/16",
		"--kubelet-client-certificate=" + f.kubeletClientCert,
		"--kubelet-client-key=" + f.kubeletKey,
		"--kubelet-certificate-authority=" + f.caCert,
		"--kubelet-preferred-address-types=InternalIP",
		// The kubernetes service cannot point at a loopback address; nothing here needs it.
		"--endpoint-reconciler-type=none",
		"--profiling=false",
		"--allow-privileged=true",
		"--v=1",
	}
}

func controllerManagerArgs(f clusterFiles) []string {
	return []string{
		"--kubeconfig=" + f.kcmKubeconfig,
		"--authentication-kubeconfig=" + f.kcmKubeconfig,
		"--authorization-kubeconfig=" + f.kcmKubeconfig,
		"--bind-address=127.0.0.1",
		"--secure-port=0",
		"--leader-elect=false",
		"--use-service-account-credentials=true",
		"--service-account-private-key-file=" + f.saKey,
		"--root-ca-file=" + f.caCert,
		"--cluster-signing-cert-file=" + f.caCert,
		"--cluster-signing-key-file=" + f.caKey,
		"--controllers=*",
		"--profiling=false",
		"--v=1",
	}
}

func schedulerArgs(f clusterFiles) []string {
	return []string{
		"--kubeconfig=" + f.schedKubeconfig,
		"--authentication-kubeconfig=" + f.schedKubeconfig,
		"--authorization-kubeconfig=" + f.schedKubeconfig,
		"--bind-address=127.0.0.1",
		"--secure-port=0",
		"--leader-elect=false",
		"--profiling=false",
		"--v=1",
	}
}
