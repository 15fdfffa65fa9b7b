export { allPatientsQuery, ehrPatientsApi, patientsApi, type Patient, type PatientMatch } from "./patientsApi";
